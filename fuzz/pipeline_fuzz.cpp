// libFuzzer target: the whole analysis on one to four samples cut from the
// input. The first byte gives the file count less one (low two bits) and picks
// the extensions; the rest is split at kSeparator into the files' bytes,
// which are written to a temporary input directory. The run is quick (no
// iterative induction) and its console output goes to /dev/null. A run that
// reports success must have written every result file and a finished timing
// report.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "driver/pipeline_runner.h"
#include "fuzz_input.h"

namespace fs = std::filesystem;

namespace {

const char* const kResultFiles[] = {"output.asm",  "isa_reference.md", "analysis_report.json",
                                    "report.html", "disasm_engine.py", "timing_report.txt"};

fs::path g_root;

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "pipeline_fuzz: violated: %s\n", what);
  std::abort();
}

void WriteBytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

void CheckRunDirectory(const fs::path& output) {
  int run_dirs = 0;
  for (const auto& run : fs::directory_iterator(output)) {
    ++run_dirs;
    for (const char* name : kResultFiles) Require(fs::is_regular_file(run.path() / name), "every result file written");
    std::ifstream timing(run.path() / "timing_report.txt");
    const std::string text((std::istreambuf_iterator<char>(timing)), std::istreambuf_iterator<char>());
    Require(text.find("End Of Report") != std::string::npos, "finished timing report");
  }
  Require(run_dirs == 1, "one run directory");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The progress lines are not wanted; libFuzzer reports on standard error.
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
  char name[] = "/tmp/ostrix_pipeline_fuzz_XXXXXX";
  if (mkdtemp(name) == nullptr) std::abort();
  g_root = name;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(g_root, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const fs::path input = g_root / "in";
  const fs::path output = g_root / "out";
  fs::remove_all(input);
  fs::remove_all(output);
  fs::create_directories(input);

  for (const auto& [name, bytes] : fuzz_input::Files(data, size)) WriteBytes(input / name, bytes);

  RunOptions options;
  options.input_dir = input.string();
  options.output_dir = output.string();
  options.quick_mode = true;
  options.max_iterations = 1;
  auto context = CreateInductionContext();
  if (RunPipeline(options, context.get())) CheckRunDirectory(output);
  return 0;
}
