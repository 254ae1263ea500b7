#pragma once

// A fresh, empty directory for the running test. ctest runs the tests in
// parallel, one process per test, so a fixed name under the temporary
// directory lets one test wipe another's files mid-run. The name carries the
// process id and the test's own name, so no two running tests share it. The
// directories are removed when the test process ends.

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

// The scratch directories of this process, removed at its exit.
class ScratchDirs {
 public:
  static void Add(const std::filesystem::path& dir) { Instance().dirs_.push_back(dir); }

 private:
  static ScratchDirs& Instance() {
    static ScratchDirs dirs;
    return dirs;
  }
  ~ScratchDirs() {
    std::error_code ignored;
    for (const auto& dir : dirs_) std::filesystem::remove_all(dir, ignored);
  }
  std::vector<std::filesystem::path> dirs_;
};

inline std::filesystem::path ScratchDir(const std::string& tag) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "ostrix_" + tag + "_" + std::to_string(getpid());
  if (test) name += std::string("_") + test->test_suite_name() + "_" + test->name();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ScratchDirs::Add(dir);
  return dir;
}
