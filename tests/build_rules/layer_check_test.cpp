// The include check the build runs before compiling each layer
// (cmake/check_layers.cmake): run on small fixture files, it must reject an
// include that leaves the layer's allowed folders, and accept one that does
// not.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct CheckResult {
  bool passed = false;
  bool stamped = false;
  std::string output;
};

// Runs the check for a layer that may include `allowed` on the given files.
CheckResult RunLayerCheck(const fs::path& dir, const std::string& allowed, const std::string& files) {
  const fs::path stamp = dir / "layer.checked";
  const fs::path log = dir / "check.log";
  fs::remove(stamp);
  const std::string command = "cmake -DLAYER=fixture \"-DALLOWED=" + allowed + "\" \"-DFILES=" + files +
                              "\" \"-DSTAMP=" + stamp.string() + "\" -P \"" OSTRIX_SOURCE_DIR
                              "/cmake/check_layers.cmake\" > \"" + log.string() + "\" 2>&1";
  CheckResult result;
  result.passed = std::system(command.c_str()) == 0;
  result.stamped = fs::exists(stamp);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  result.output = text.str();
  return result;
}

TEST(LayerCheck, RejectsIncludesOutsideTheAllowedFolders) {
  const fs::path dir = fs::temp_directory_path() / ("ostrix_layer_check_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto write = [&dir](const char* name, const char* text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  const std::string allowed_only = write("allowed.cpp",
                                         "#include \"context/context.h\"\n"
                                         "#include \"support/worker_pool.h\"\n"
                                         "#include \"local.h\"\n"  // own folder, no path
                                         "#include <vector>\n");
  const std::string upward = write("upward.cpp",
                                   "#include \"context/context.h\"\n"
                                   "#include \"driver/x.h\"\n");
  const std::string indented = write("indented.h", "  #  include \"output/y.h\"\n");

  struct Case {
    const char* name;
    std::string files;
    bool passes;
    const char* reported;  // the violation the message names, if any
  } cases[] = {
      {"allowed folders only", allowed_only, true, nullptr},
      {"upward include", upward, false, "includes \"driver/x.h\""},
      {"indented directive", indented, false, "includes \"output/y.h\""},
      {"one bad file among good ones", allowed_only + ";" + upward, false, "includes \"driver/x.h\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckResult result = RunLayerCheck(dir, "context;support", c.files);
    EXPECT_EQ(result.passed, c.passes) << result.output;
    EXPECT_EQ(result.stamped, c.passes);  // the build only goes on with a stamp
    if (c.reported != nullptr) {
      EXPECT_NE(result.output.find("The fixture layer may include only context;support"), std::string::npos)
          << result.output;
      EXPECT_NE(result.output.find(c.reported), std::string::npos) << result.output;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
