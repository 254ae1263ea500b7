/*
 * Checks how CreateRunDirectory settles on a path: it creates missing parents, counts up from _2
 * while the name is taken, and returns an empty string with an error line when it cannot create
 * the directory.
 */
#include "driver/pipeline_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(PipelineRunner, RunDirectoryGetsSuffixWhenTaken) {
  const fs::path out = fs::temp_directory_path() / ("ostrix_rundir_" + std::to_string(getpid())) / "a" / "b";
  const std::string base = out.string() + "/output_20260101_120000";
  EXPECT_EQ(CreateRunDirectory(out.string(), "20260101_120000"), base);
  EXPECT_EQ(CreateRunDirectory(out.string(), "20260101_120000"), base + "_2");
  EXPECT_EQ(CreateRunDirectory(out.string(), "20260101_120000"), base + "_3");
  EXPECT_TRUE(fs::is_directory(base + "_3"));

  // A file where a directory must go: an error line, no directory.
  const fs::path blocker = out / "file";
  std::ofstream(blocker) << "x";
  testing::internal::CaptureStderr();
  // The first call names the file itself as the parent, the second a directory below it; both must
  // fail.
  EXPECT_EQ(CreateRunDirectory(blocker.string(), "20260101_120000"), "");
  EXPECT_EQ(CreateRunDirectory((blocker / "sub").string(), "20260101_120000"), "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ERROR] Cannot create output directory \"" + blocker.string() + "\": "), std::string::npos);
  EXPECT_NE(err.find("[ERROR] Cannot create output directory \"" + (blocker / "sub").string() + "\": "),
            std::string::npos);
  // out ends in a/b, so two steps up is the directory that belongs to this process.
  fs::remove_all(out.parent_path().parent_path());
}
