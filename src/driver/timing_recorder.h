#pragma once

// Per-phase timing of one pipeline run, written row by row into
// timing_report.txt in the run directory as each phase ends. Until the footer
// is written, the file ends with kUnfinishedTrailer, so the report of a run
// that failed or was killed says that it did not finish; the footer
// overwrites the trailer, and a finished report holds no trace of it.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// The last lines of a report whose run has not (yet) finished.
inline constexpr char kUnfinishedTrailer[] =
    "\n  RUN NOT FINISHED: the run is still going, failed or was stopped; no totals were written\n";

struct TimingRecord {
  char label[64] = {};
  double time_ms = 0.0;  // opening time while open, elapsed milliseconds once closed
  int32_t depth = 0;
};

struct TimingRecorder {
  static constexpr int32_t kCapacity = 64;

  TimingRecord records[kCapacity] = {};
  int32_t record_count = 0;
  int32_t depth = 0;
  double start_ms = 0.0;
  double wall_ms = 0.0;
  std::FILE* file = nullptr;
  long body_end = 0;  // file offset where the trailer starts and the next row goes
  char path[512] = {};
  bool enabled = false;

  TimingRecorder() = default;
  TimingRecorder(const TimingRecorder&) = delete;
  TimingRecorder& operator=(const TimingRecorder&) = delete;
  ~TimingRecorder();
};

// Milliseconds of the steady clock (the recorder's time base).
double TimingNowMs();

// A recorder whose report file is "<run_dir>/timing_report.txt"; when the file
// opens, its header is written. The recorder works without a file, too.
std::unique_ptr<TimingRecorder> CreateTimingRecorder(const std::string& run_dir);

// Opens a record with the label (cut to 63 characters); ignored without a
// recorder or once all 64 records are used.
void BeginPhase(TimingRecorder* recorder, const char* label);

// Closes the most recently opened record and writes its row; returns its
// elapsed milliseconds, or 0 when there is nothing to close.
double EndPhase(TimingRecorder* recorder);

// Writes the totals and the footer, closes the file and prints the report's
// path to standard output, or a warning to standard error when the report
// could not be written completely.
void FinishTimingReport(TimingRecorder& recorder);
