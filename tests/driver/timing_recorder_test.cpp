/*
 * Checks the report built from pairs of BeginPhase and EndPhase. CreateTimingRecorder opens
 * timing_report.txt in the given directory, a pair fills one entry of records, and
 * FinishTimingReport completes the file or, if writing failed, warns on stderr. The last test
 * works on a recorder set up by hand, without a report file, to reach the limits of the record
 * table.
 */
#include "driver/timing_recorder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(TimingRecorder, WritesRowsTotalsAndCutsLongLabels) {
  const fs::path dir = fs::temp_directory_path() / ("ostrix_timing_" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto recorder = CreateTimingRecorder(dir.string());
  ASSERT_TRUE(recorder->file);
  const std::string long_label(70, 'L');
  BeginPhase(recorder.get(), long_label.c_str());
  EndPhase(recorder.get());
  BeginPhase(recorder.get(), "Phase 02: short");
  // A known elapsed time: 1234.6 ms prints as 1235 and 1.23.
  recorder->records[1].time_ms -= 1234.6;
  // Until EndPhase runs, time_ms holds the start time, so moving it back by 1234.6 lengthens the
  // measured time by that much. The real time between the calls comes on top, hence a lower bound
  // and not an exact value.
  const double elapsed = EndPhase(recorder.get());
  EXPECT_GE(elapsed, 1234.6);
  EXPECT_EQ(recorder->records[0].label, std::string(63, 'L'));
  EXPECT_EQ(recorder->depth, 0);
  FinishTimingReport(*recorder);

  const std::string report = ReadAll(dir / "timing_report.txt");
  EXPECT_EQ(report.rfind("========================================\n"
                         "  Ostrix ISA Induction Engine - Timing Report\n"
                         "========================================\n\n"
                         "  Start Time: ",
                         0),
            0u);
  EXPECT_NE(report.find("\n       " + std::string(63, 'L') + " "), std::string::npos);
  if (elapsed < 1235.4) {
    // The 15-character label and 35 spaces fill a field of 50 columns; the numbers are
    // right-aligned in 10 and 8 columns, each after one space.
    EXPECT_NE(report.find("\n       Phase 02: short" + std::string(35, ' ') + "       1235     1.23\n"),
              std::string::npos);
  }
  EXPECT_NE(report.find("\nTOTAL  All tracked phases "), std::string::npos);
  EXPECT_NE(report.find("\nWALL   Total wall clock time "), std::string::npos);
  EXPECT_NE(report.find("\n========================================\n  End Of Report\n"
                        "========================================\n"),
            std::string::npos);
  fs::remove_all(dir);
}

// A report file that takes no bytes (a link to /dev/full) gives a warning
// instead of the report's console line.
TEST(TimingRecorder, FailedWritesWarnInsteadOfAnnouncingTheReport) {
  const fs::path dir = fs::temp_directory_path() / ("ostrix_timing_full_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Opening /dev/full works, but writing to it fails with ENOSPC. The link must be in place before
  // CreateTimingRecorder opens the file.
  fs::create_symlink("/dev/full", dir / "timing_report.txt");
  auto recorder = CreateTimingRecorder(dir.string());
  ASSERT_TRUE(recorder->file);
  BeginPhase(recorder.get(), "Phase 01: one");
  EndPhase(recorder.get());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  FinishTimingReport(*recorder);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "  [WARN] Cannot write " + dir.string() + "/timing_report.txt: No space left on device\n");
  EXPECT_EQ(recorder->file, nullptr);
  fs::remove_all(dir);
}

TEST(TimingRecorder, IgnoresRecordsBeyondCapacityAndAbsentRecorder) {
  BeginPhase(nullptr, "x");
  EXPECT_EQ(EndPhase(nullptr), 0.0);
  TimingRecorder recorder;
  recorder.enabled = true;
  // No phase has been opened yet, so there is no record to close and the result is 0.
  EXPECT_EQ(EndPhase(&recorder), 0.0);
  // 70 pairs are more than the table holds: those past its end are dropped, and record_count stops
  // at kCapacity.
  for (int i = 0; i < 70; ++i) {
    BeginPhase(&recorder, "p");
    EndPhase(&recorder);
  }
  EXPECT_EQ(recorder.record_count, TimingRecorder::kCapacity);
}
