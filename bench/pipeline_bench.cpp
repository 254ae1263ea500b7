// Times the whole pipeline, phase by phase, on a corpus directory or on a
// synthetic corpus of code-like files:
//   pipeline_bench <corpus-dir> [repeats] [--quick]
//   pipeline_bench --synthetic <files> <size>[K|M] [repeats] [--quick]
// Each repeat is one complete run (the same code path as the ostrix binary)
// into a temporary output directory; its console output is discarded, the
// wall-clock phase times are read back from the run's timing report, and each
// phase's processor time (all threads) is taken at its console header, which
// tells the work apart from waiting on a busy machine. The synthetic corpus is
// written with a fixed seed, so every call produces the same bytes.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "context/context.h"
#include "driver/pipeline_runner.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Deterministic on every platform (unlike the standard distributions).
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : Next() % n; }

 private:
  uint64_t state_;
};

// A made-up 8-bit instruction set: 96 opcode byte values with lengths 1 to 3
// and skewed frequencies, plus dedicated call, return, jump and branch opcodes.
struct SyntheticIsa {
  struct Op {
    uint8_t byte;
    int length;
  };
  std::vector<Op> ops;          // ordinary instructions
  std::vector<uint32_t> cumul;  // cumulative weights, Zipf-like
  uint8_t call = 0x20, ret = 0x60, jump = 0x4C;
  std::vector<uint8_t> branches = {0x10, 0x30, 0x50, 0x70, 0x90, 0xB0, 0xD0, 0xF0};

  explicit SyntheticIsa(Rng& rng) {
    std::vector<uint8_t> free_bytes;
    for (int b = 0; b < 256; ++b) {
      if (b != call && b != ret && b != jump && std::find(branches.begin(), branches.end(), b) == branches.end()) {
        free_bytes.push_back(static_cast<uint8_t>(b));
      }
    }
    for (size_t i = free_bytes.size(); i > 1; --i) std::swap(free_bytes[i - 1], free_bytes[rng.Below(i)]);
    uint32_t total = 0;
    for (int i = 0; i < 96; ++i) {
      const uint32_t pick = rng.Below(100);
      ops.push_back({free_bytes[i], pick < 30 ? 1 : (pick < 75 ? 2 : 3)});
      total += 10000 / (i + 4);
      cumul.push_back(total);
    }
  }

  const Op& Pick(Rng& rng) const {
    const uint32_t r = rng.Below(cumul.back());
    return ops[std::upper_bound(cumul.begin(), cumul.end(), r) - cumul.begin()];
  }
};

// One file: functions of straight-line code with branches, calls into earlier
// functions and a return, interleaved with text, tables and fill; the last six
// bytes are three little-endian vectors into the code.
std::vector<uint8_t> SyntheticFile(const SyntheticIsa& isa, Rng& rng, size_t size) {
  constexpr uint32_t kBase = 0x8000;
  std::vector<uint8_t> out;
  out.reserve(size + 512);
  std::vector<uint32_t> functions;
  auto put = [&out](uint32_t v) { out.push_back(static_cast<uint8_t>(v)); };
  auto put16 = [&](uint32_t v) {
    put(v & 0xFF);
    put((v >> 8) & 0xFF);
  };
  static const char* const kWords[] = {"PRESS START ", "GAME OVER ", "SCORE ", "LEVEL ", "PLAYER ", "HIGH ", "TIME "};

  while (out.size() + 6 < size) {
    const uint32_t kind = rng.Below(100);
    if (kind < 8) {  // text
      for (uint32_t n = 2 + rng.Below(6); n > 0; --n) {
        for (const char* c = kWords[rng.Below(7)]; *c; ++c) put(static_cast<uint8_t>(*c));
      }
      put(0);
    } else if (kind < 12) {  // table of increasing values
      uint32_t v = rng.Below(64);
      for (uint32_t n = 16 + rng.Below(48); n > 0; --n) put(v += 1 + rng.Below(4));
    } else if (kind < 14) {  // fill
      const uint8_t fill = rng.Below(2) ? 0x00 : 0xFF;
      for (uint32_t n = 32 + rng.Below(224); n > 0; --n) put(fill);
    } else {  // one function
      functions.push_back(kBase + static_cast<uint32_t>(out.size()));
      for (uint32_t n = 8 + rng.Below(60); n > 0; --n) {
        const uint32_t what = rng.Below(100);
        if (what < 10) {
          put(isa.branches[rng.Below(static_cast<uint32_t>(isa.branches.size()))]);
          put(rng.Below(2) ? 0x100 - 2 - rng.Below(40) : 2 + rng.Below(40));
        } else if (what < 15 && !functions.empty()) {
          put(isa.call);
          put16(functions[rng.Below(static_cast<uint32_t>(functions.size()))]);
        } else if (what < 17) {
          put(isa.jump);
          put16(kBase + static_cast<uint32_t>(out.size()) + rng.Below(64));
        } else {
          const SyntheticIsa::Op& op = isa.Pick(rng);
          put(op.byte);
          if (op.length == 2) put(rng.Below(4) ? rng.Below(0x40) : rng.Below(256));
          if (op.length == 3) put16(rng.Below(3) ? 0x0200 + rng.Below(0x600) : kBase + rng.Below(0x4000));
        }
      }
      put(isa.ret);
    }
  }
  out.resize(size - 6);
  const uint32_t entry = functions.empty() ? kBase : functions[0];
  put16(entry);
  put16(functions.size() > 1 ? functions[1] : entry);
  put16(functions.size() > 2 ? functions[2] : entry);
  return out;
}

bool WriteSyntheticCorpus(const fs::path& dir, int files, size_t size) {
  Rng rng(0x05715A11u);
  const SyntheticIsa isa(rng);
  for (int i = 0; i < files; ++i) {
    const std::vector<uint8_t> bytes = SyntheticFile(isa, rng, size);
    char name[32];
    std::snprintf(name, sizeof name, "synth_%04d.bin", i);
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  return true;
}

// "256K", "1M", "4096".
size_t ParseSize(const char* text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end == 'K' || *end == 'k') return static_cast<size_t>(value) << 10;
  if (*end == 'M' || *end == 'm') return static_cast<size_t>(value) << 20;
  return static_cast<size_t>(value);
}

// Label and milliseconds of every phase row of a timing report.
std::vector<std::pair<std::string, double>> ReadPhaseRows(const fs::path& report) {
  std::vector<std::pair<std::string, double>> rows;
  std::ifstream in(report);
  bool in_rows = false;
  for (std::string line; std::getline(in, line);) {
    if (!in_rows) {
      in_rows = line.rfind("-----  ", 0) == 0;
      continue;
    }
    if (line.empty()) break;
    // "<blank Phase column> <label> <ms> <s>"; labels hold single blanks.
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.size() < 3) continue;
    std::string label = words[0];
    for (size_t w = 1; w + 2 < words.size(); ++w) label += " " + words[w];
    rows.emplace_back(label, std::atof(words[words.size() - 2].c_str()));
  }
  return rows;
}

// User plus system time of all threads of this process so far.
double ProcessCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct RunOutcome {
  bool ok = false;
  double wall_ms = 0.0;
  double cpu_ms = 0.0;  // the wall time overstates the work on a busy machine
  int32_t samples = 0;
  uint64_t payload_bytes = 0;
  int32_t opcodes = 0;
  std::vector<std::pair<std::string, double>> phases;  // label, wall ms (timing report)
  std::map<int, double> phase_cpu_ms;                   // phase number, processor ms
};

// Stands in for standard output during a run: discards the pipeline's console
// lines and notes the process's processor time at every phase header and at
// the end summary, so that each phase's processor time is the difference
// between consecutive marks. Standard output is unbuffered, so every line
// passes through here as it is printed.
struct ConsoleWatch {
  std::string line;
  std::vector<std::pair<int, double>> marks;  // phase number (16: end), processor ms
};

ssize_t WatchWrite(void* cookie, const char* text, size_t size) {
  ConsoleWatch& watch = *static_cast<ConsoleWatch*>(cookie);
  for (size_t k = 0; k < size; ++k) {
    if (text[k] != '\n') {
      watch.line += text[k];
      continue;
    }
    int phase = 0;
    if (std::sscanf(watch.line.c_str(), "[Phase %d/15]", &phase) == 1) {
      watch.marks.emplace_back(phase, ProcessCpuMs());
    } else if (watch.line.rfind("  Total time: ", 0) == 0) {
      watch.marks.emplace_back(16, ProcessCpuMs());
    }
    watch.line.clear();
  }
  return static_cast<ssize_t>(size);
}

RunOutcome RunOnce(const std::string& input, const fs::path& output, bool quick) {
  // Each run starts from an empty output directory, so its run directory is the only one there.
  std::error_code cleared;
  fs::remove_all(output, cleared);
  RunOptions options;
  options.input_dir = input;
  options.output_dir = output.string();
  options.quick_mode = quick;
  auto context = CreateInductionContext();

  // The pipeline's console lines go to the watch instead of the terminal;
  // warnings stay on stderr.
  std::fflush(stdout);
  ConsoleWatch watch;
  const cookie_io_functions_t io = {nullptr, WatchWrite, nullptr, nullptr};
  std::FILE* const terminal = stdout;
  std::FILE* const watched = fopencookie(&watch, "w", io);
  if (watched) {
    std::setvbuf(watched, nullptr, _IONBF, 0);
    stdout = watched;
  }
  const Clock::time_point start = Clock::now();
  const double cpu_start = ProcessCpuMs();
  RunOutcome outcome;
  outcome.ok = RunPipeline(options, context.get());
  outcome.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  outcome.cpu_ms = ProcessCpuMs() - cpu_start;
  if (watched) {
    stdout = terminal;
    std::fclose(watched);
  }
  for (size_t m = 0; m + 1 < watch.marks.size(); ++m) {
    outcome.phase_cpu_ms[watch.marks[m].first] = watch.marks[m + 1].second - watch.marks[m].second;
  }

  outcome.samples = context->sample_count;
  for (int32_t s = 0; s < context->sample_count; ++s) outcome.payload_bytes += context->samples[s]->payload_size;
  outcome.opcodes = context->opcodes.size();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(output, ec)) {
    if (entry.is_directory() && entry.path().filename().string().rfind("output_", 0) == 0)
      outcome.phases = ReadPhaseRows(entry.path() / "timing_report.txt");
  }
  return outcome;
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s <corpus-dir> [repeats] [--quick]\n"
               "       %s --synthetic <files> <size>[K|M] [repeats] [--quick]\n",
               program, program);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.empty()) return Usage(argv[0]);

  const fs::path work = fs::temp_directory_path() / ("ostrix_pipeline_bench_" + std::to_string(getpid()));
  std::error_code error;
  fs::remove_all(work, error);
  fs::create_directories(work / "out", error);

  std::string corpus;
  std::string corpus_name;
  size_t next = 1;
  if (args[0] == "--synthetic") {
    if (args.size() < 3) return Usage(argv[0]);
    const int files = std::atoi(args[1].c_str());
    const size_t size = ParseSize(args[2].c_str());
    if (files < 1 || size < 64) return Usage(argv[0]);
    corpus = (work / "corpus").string();
    fs::create_directories(corpus, error);
    if (!WriteSyntheticCorpus(corpus, files, size)) {
      std::fprintf(stderr, "cannot write the synthetic corpus to %s\n", corpus.c_str());
      fs::remove_all(work, error);
      return 1;
    }
    corpus_name = "synthetic " + args[1] + " x " + args[2];
    next = 3;
  } else {
    corpus = args[0];
    corpus_name = corpus;
  }
  const int repeats = args.size() > next ? std::max(1, std::atoi(args[next].c_str())) : 1;

  // Per label: the wall and processor times of every repeat, in phase order
  // of the first run.
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> times;
  std::map<std::string, std::vector<double>> cpu_times;
  std::vector<double> walls;
  std::vector<double> cpus;
  std::vector<double> phase_sums;
  RunOutcome last;
  for (int r = 0; r < repeats; ++r) {
    last = RunOnce(corpus, work / "out", quick);
    if (!last.ok) {
      std::fprintf(stderr, "run %d failed on %s\n", r + 1, corpus.c_str());
      fs::remove_all(work, error);
      return 1;
    }
    walls.push_back(last.wall_ms);
    cpus.push_back(last.cpu_ms);
    phase_sums.push_back(0.0);
    for (const auto& [label, ms] : last.phases) {
      phase_sums.back() += ms;
      if (!times.count(label)) order.push_back(label);
      times[label].push_back(ms);
      // "Phase 07: ..." is the phase whose header reads "[Phase 7/15]".
      const auto cpu = last.phase_cpu_ms.find(std::atoi(label.c_str() + 6));
      if (cpu != last.phase_cpu_ms.end()) cpu_times[label].push_back(cpu->second);
    }
  }
  fs::remove_all(work, error);

  auto mean = [](const std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v) sum += x;
    return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
  };
  auto minimum = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); };

  std::printf("Corpus: %s: %d samples, %llu payload bytes, %d opcodes; %d run(s)%s\n", corpus_name.c_str(),
              last.samples, static_cast<unsigned long long>(last.payload_bytes), last.opcodes, repeats,
              quick ? ", quick mode" : "");
  std::printf("  %-58s %10s %10s %6s %10s\n", "phase", "mean ms", "min ms", "share", "cpu ms");
  double phase_total = 0.0;
  for (const std::string& label : order) phase_total += mean(times[label]);
  for (const std::string& label : order) {
    const double m = mean(times[label]);
    std::printf("  %-58s %10.0f %10.0f %5.1f%% %10.0f\n", label.c_str(), m, minimum(times[label]),
                phase_total > 0.0 ? 100.0 * m / phase_total : 0.0, mean(cpu_times[label]));
  }
  std::printf("  %-58s %10.0f %10.0f\n", "all phases", mean(phase_sums), minimum(phase_sums));
  std::printf("  %-58s %10.0f %10.0f %6s %10.0f\n", "whole run", mean(walls), minimum(walls), "", mean(cpus));
  std::printf("  (ms: wall clock from the timing report; cpu ms: processor time of all threads)\n");
  return 0;
}
