#include "driver/timing_recorder.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "context/context.h"

namespace {

const char kRule[] = "========================================\n";
const char kDashes50[] = "--------------------------------------------------";

void WriteRule(std::FILE* file, const char* lead) {
  std::fprintf(file, "%s%-6s %-50s %10s %8s\n", lead, "-----", kDashes50, "----------", "--------");
}

// Writes the unfinished trailer after the rows and pushes it to the file, so
// that it is on disk whatever ends the process; the next row or the footer
// is written over it.
void MarkUnfinished(TimingRecorder& recorder) {
  std::FILE* f = recorder.file;
  recorder.body_end = std::ftell(f);
  std::fputs(kUnfinishedTrailer, f);
  std::fflush(f);
  if (recorder.body_end >= 0) std::fseek(f, recorder.body_end, SEEK_SET);
}

}  // namespace

TimingRecorder::~TimingRecorder() {
  if (file) std::fclose(file);
}

double TimingNowMs() {
  using Ms = std::chrono::duration<double, std::milli>;
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::unique_ptr<TimingRecorder> CreateTimingRecorder(const std::string& run_dir) {
  auto recorder = std::make_unique<TimingRecorder>();
  recorder->enabled = true;
  recorder->start_ms = TimingNowMs();
  const std::string path = run_dir + "/timing_report.txt";
  SetText(recorder->path, "%s", path.c_str());
  // Opened by the full path: a cut path could name a file outside the run directory.
  recorder->file = std::fopen(path.c_str(), "w");
  if (!recorder->file) return recorder;

  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

  std::FILE* f = recorder->file;
  std::fputs(kRule, f);
  std::fputs("  Ostrix ISA Induction Engine - Timing Report\n", f);
  std::fprintf(f, "%s\n", kRule);
  std::fprintf(f, "  Start Time: %s\n", stamp);
  std::fprintf(f, "%s\n", kRule);
  std::fprintf(f, "%-6s %-50s %10s %8s\n", "Phase", "Description", "Time(ms)", "Time(s)");
  WriteRule(f, "");
  MarkUnfinished(*recorder);
  return recorder;
}

void BeginPhase(TimingRecorder* recorder, const char* label) {
  if (!recorder || !recorder->enabled || recorder->record_count >= TimingRecorder::kCapacity) return;
  TimingRecord& record = recorder->records[recorder->record_count];
  SetText(record.label, "%s", label);
  record.time_ms = TimingNowMs();
  record.depth = recorder->depth;
  ++recorder->record_count;
  ++recorder->depth;
}

double EndPhase(TimingRecorder* recorder) {
  if (!recorder || !recorder->enabled || recorder->record_count == 0) return 0.0;
  if (recorder->depth > 0) --recorder->depth;
  TimingRecord& record = recorder->records[recorder->record_count - 1];
  record.time_ms = TimingNowMs() - record.time_ms;
  if (recorder->file) {
    // Two blanks per nesting level, at most 7 levels.
    const int indent = record.depth < 0 ? 0 : (record.depth > 7 ? 7 : record.depth) * 2;
    std::fprintf(recorder->file, "%*s%-6s %-50s %10.0f %8.2f\n", indent, "", "", record.label, record.time_ms,
                 record.time_ms / 1000.0);
    MarkUnfinished(*recorder);
  }
  return record.time_ms;
}

void FinishTimingReport(TimingRecorder& recorder) {
  recorder.wall_ms = TimingNowMs() - recorder.start_ms;
  if (!recorder.file) return;
  double total_ms = 0.0;
  for (int32_t i = 0; i < recorder.record_count; ++i) total_ms += recorder.records[i].time_ms;

  std::FILE* f = recorder.file;
  WriteRule(f, "\n");
  std::fprintf(f, "%-6s %-50s %10.0f %8.2f\n", "TOTAL", "All tracked phases", total_ms, total_ms / 1000.0);
  std::fprintf(f, "%-6s %-50s %10.0f %8.2f\n", "WALL", "Total wall clock time", recorder.wall_ms,
               recorder.wall_ms / 1000.0);
  const double other_ms = recorder.wall_ms - total_ms;
  if (other_ms > 0.0) {
    std::fprintf(f, "%-6s %-50s %10.0f %8.2f\n", "OTHER", "Unaccounted (I/O, overhead, etc.)", other_ms,
                 other_ms / 1000.0);
  }
  std::fprintf(f, "\n%s", kRule);
  std::fputs("  End Of Report\n", f);
  std::fputs(kRule, f);
  // The footer was written over the unfinished trailer; cutting the file at
  // the footer's end drops whatever of the trailer a shorter footer left.
  // A file that cannot be cut (a device) is left as it is.
  bool write_failed = std::ferror(f) != 0;
  int error = errno;
  if (std::fflush(f) != 0) {
    write_failed = true;
    error = errno;
  } else if (const long end = std::ftell(f); end >= 0) {
    [[maybe_unused]] const int cut = ftruncate(fileno(f), end);
  }
  errno = error;
  // A report that lost bytes is named as unwritten instead of announced.
  const bool close_failed = std::fclose(f) != 0;
  if (close_failed) error = errno;
  recorder.file = nullptr;
  if (write_failed || close_failed) {
    std::fprintf(stderr, "  [WARN] Cannot write %s: %s\n", recorder.path, std::strerror(error));
    return;
  }
  std::printf("\n  Timing report: %s\n", recorder.path);
}
