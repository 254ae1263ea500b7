// Whole runs under file-system faults: a named pipe among the samples, an
// output directory on a full or read-only mount, a run killed in the middle,
// and the loader fixtures analysed one by one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "binary_run.h"
#include "context/context.h"
#include "driver/pipeline_runner.h"
#include "driver/timing_recorder.h"

namespace fs = std::filesystem;

namespace {

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class HostileRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrix_hostile_run_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "roms");
    const fs::path demo = fs::path(OSTRIX_SOURCE_DIR) / "demo" / "roms";
    fs::copy_file(demo / "sort.nes", dir_ / "roms" / "sort.nes");
    fs::copy_file(demo / "bcd.nes", dir_ / "roms" / "bcd.nes");
  }
  void TearDown() override {
    if (mounted_) umount2(mount_point_.c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }

  // A fresh tmpfs at dir_/mnt with the given options; false where mounting is
  // not permitted.
  bool MountTmpfs(const char* options, unsigned long flags) {
    mount_point_ = dir_ / "mnt";
    fs::create_directories(mount_point_);
    mounted_ = mount("tmpfs", mount_point_.c_str(), "tmpfs", flags, options) == 0;
    return mounted_;
  }

  RunResult Run(const std::string& args) { return RunOstrix(dir_, args); }

  fs::path dir_;
  fs::path mount_point_;
  bool mounted_ = false;
};

// A named pipe with a ROM extension neither stalls the run nor reaches
// standard output: the run goes on with the other files.
TEST_F(HostileRun, NamedPipeIsSkippedWithAWarning) {
  ASSERT_EQ(mkfifo((dir_ / "roms" / "pipe.nes").c_str(), 0644), 0);
  const RunResult run = Run("-i roms -o out --mode quick");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("[WARNING] Skipped roms/pipe.nes: not a regular file: a named pipe\n"
                         "[WARNING] 1 file skipped\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out.find("WARNING"), std::string::npos);
  EXPECT_NE(run.out.find("  Loaded 2 ROM samples\n"), std::string::npos);
}

// An output directory on a mount that is full or read-only: the run ends
// with an error, and nothing is announced as written that was not.
TEST_F(HostileRun, FullOrReadOnlyOutputFailsTheRun) {
  struct Case {
    const char* options;
    unsigned long flags;
    const char* error;   // on standard error
    const char* reason;  // the system's words
  } cases[] = {
      {"size=64k", 0, "[ERROR] Result generation failed\n", "No space left on device"},
      {"size=1m", MS_RDONLY, "[ERROR] Cannot create run directory", "Read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    if (!MountTmpfs(c.options, c.flags)) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    const RunResult run = Run("-i roms -o mnt --mode quick");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_TRUE(EndsWith(run.err, "[ERROR] ISA analysis failed.\n")) << run.err;
    EXPECT_EQ(run.out.find("[SUCCESS]"), std::string::npos);
    umount2(mount_point_.c_str(), MNT_DETACH);
    mounted_ = false;
  }
}

// A run killed in the middle and a run that failed both leave a timing report
// that ends with the not-finished trailer after the rows that were written.
TEST_F(HostileRun, UnfinishedRunsSayTheyDidNotFinish) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    const std::string input = (fs::path(OSTRIX_SOURCE_DIR) / "demo" / "roms").string();
    const std::string output = (dir_ / "killed").string();
    execl(OSTRIX_BINARY, OSTRIX_BINARY, "-i", input.c_str(), "-o", output.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Killed once the loader's row is in the report.
  std::string report;
  fs::path report_path;
  for (int wait = 0; wait < 6000 && report.find("Phase 01:") == std::string::npos; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (report_path.empty() && fs::exists(dir_ / "killed")) {
      for (const auto& run : fs::directory_iterator(dir_ / "killed")) report_path = run.path() / "timing_report.txt";
    }
    if (!report_path.empty()) report = ReadAll(report_path);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it could be killed";
  report = ReadAll(report_path);
  EXPECT_NE(report.find("Phase 01: ProgramLoader"), std::string::npos) << report;
  EXPECT_TRUE(EndsWith(report, kUnfinishedTrailer)) << report;
  EXPECT_EQ(report.find("End Of Report"), std::string::npos);

  fs::create_directories(dir_ / "nothing");
  const RunResult failed = Run("-i nothing -o failed");
  EXPECT_EQ(failed.exit_code, 1);
  for (const auto& run : fs::directory_iterator(dir_ / "failed")) {
    EXPECT_TRUE(EndsWith(ReadAll(run.path() / "timing_report.txt"), kUnfinishedTrailer));
  }
}

// Every loader fixture alone through a quick run: no crash, and a run that
// reports success wrote every result file and a finished timing report.
TEST_F(HostileRun, LoaderFixturesRunThroughTheAnalysis) {
  const fs::path fixtures = fs::path(OSTRIX_SOURCE_DIR) / "tests" / "context" / "fixtures";
  for (const auto& entry : fs::directory_iterator(fixtures)) {
    if (entry.path().extension() == ".md") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const fs::path input = dir_ / "one";
    const fs::path output = dir_ / "one_out";
    fs::remove_all(input);
    fs::remove_all(output);
    fs::create_directories(input);
    fs::copy_file(entry.path(), input / entry.path().filename());
    RunOptions options;
    options.input_dir = input.string();
    options.output_dir = output.string();
    options.quick_mode = true;
    auto context = CreateInductionContext();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = RunPipeline(options, context.get());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    if (!ok) continue;
    for (const auto& run : fs::directory_iterator(output)) {
      for (const char* name :
           {"output.asm", "isa_reference.md", "analysis_report.json", "report.html", "disasm_engine.py"}) {
        EXPECT_TRUE(fs::is_regular_file(run.path() / name)) << name;
      }
      EXPECT_NE(ReadAll(run.path() / "timing_report.txt").find("  End Of Report\n"), std::string::npos);
    }
  }
}

// The report of a recorder that is never finished ends with the trailer right
// after its last row; finishing replaces the trailer with the footer.
TEST(TimingTrailer, FollowsTheLastRowUntilTheFooterReplacesIt) {
  const fs::path dir = fs::temp_directory_path() / ("ostrix_trailer_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto recorder = CreateTimingRecorder(dir.string());
  ASSERT_TRUE(recorder->file);
  BeginPhase(recorder.get(), "Phase 01: one");
  EndPhase(recorder.get());
  const std::string unfinished = ReadAll(dir / "timing_report.txt");
  const size_t row = unfinished.find("Phase 01: one");
  ASSERT_NE(row, std::string::npos);
  EXPECT_EQ(unfinished.substr(unfinished.find('\n', row) + 1), kUnfinishedTrailer);

  testing::internal::CaptureStdout();
  FinishTimingReport(*recorder);
  testing::internal::GetCapturedStdout();
  const std::string finished = ReadAll(dir / "timing_report.txt");
  EXPECT_EQ(finished.find("RUN NOT FINISHED"), std::string::npos);
  EXPECT_EQ(finished.compare(0, unfinished.size() - sizeof kUnfinishedTrailer + 1, unfinished, 0,
                             unfinished.size() - sizeof kUnfinishedTrailer + 1),
            0);
  EXPECT_TRUE(EndsWith(finished, "  End Of Report\n========================================\n"));
  fs::remove_all(dir);
}

}  // namespace
