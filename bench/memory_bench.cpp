// Peak memory of a whole quick analysis against the size of its corpus:
//
//   memory_bench [files] [size][K|M]         (default: 2000 files of 256K)
//   memory_bench --dir <ROM_DIR>
//
// Without --dir it first writes a synthetic corpus of code-like files (fixed
// seed) into a temporary directory. It then runs the pipeline in quick mode
// (phase 12 skipped) and prints the peak resident memory of the process
// (getrusage), the corpus size and the difference, and whether the peak stays
// below the corpus size plus 64 MiB. Console output of the run goes to
// /dev/null.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "context/context.h"
#include "context/sample_loader.h"
#include "driver/pipeline_runner.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kAllowance = 64ull << 20;

// Code-like bytes: opcodes of a fixed made-up instruction set, each followed
// by its operand bytes, small values more often than large ones.
void WriteCorpus(const fs::path& dir, int files, size_t size) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  uint8_t lengths[256];
  for (uint8_t& length : lengths) length = static_cast<uint8_t>(1 + next() % 3);
  std::vector<char> bytes(size);
  for (int f = 0; f < files; ++f) {
    for (size_t i = 0; i < size;) {
      const uint8_t op = static_cast<uint8_t>(next() % 160);
      bytes[i++] = static_cast<char>(op);
      for (int k = 1; k < lengths[op] && i < size; ++k) {
        const uint64_t r = next();
        bytes[i++] = static_cast<char>(r % 4 == 0 ? r >> 8 : (r >> 8) % 16);
      }
    }
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.bin", f);
    std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
  }
}

uint64_t CorpusBytes(const fs::path& dir) {
  uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// Current resident memory from /proc/self/status (VmRSS), in bytes.
uint64_t CurrentRss() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

uint64_t PeakRss() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path input;
  bool made = false;
  if (argc >= 3 && std::string(argv[1]) == "--dir") {
    input = argv[2];
  } else {
    const int files = argc >= 2 ? std::atoi(argv[1]) : 2000;
    size_t size = 256 * 1024;
    if (argc >= 3) {
      const std::string text = argv[2];
      size = std::strtoull(text.c_str(), nullptr, 10);
      if (text.back() == 'K' || text.back() == 'k') size <<= 10;
      if (text.back() == 'M' || text.back() == 'm') size <<= 20;
    }
    if (files <= 0 || size == 0) {
      std::fprintf(stderr, "usage: memory_bench [files] [size][K|M] | --dir <ROM_DIR>\n");
      return 2;
    }
    char name[] = "/tmp/ostrix_memory_bench_XXXXXX";
    if (mkdtemp(name) == nullptr) return 1;
    input = fs::path(name) / "roms";
    fs::create_directories(input);
    std::printf("Writing %d files of %zu bytes to %s\n", files, size, input.c_str());
    WriteCorpus(input, files, size);
    made = true;
  }
  const uint64_t corpus = CorpusBytes(input);
  const uint64_t before = PeakRss();

  // The samples alone, in a child process so that the run below starts from
  // a fresh heap: what loading costs beside the files' bytes.
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    auto context = CreateInductionContext();
    LoadSamples(input.string(), context.get());
    std::printf("Samples loaded:   %10.1f MiB resident (%d samples, loader alone)\n", MiB(CurrentRss()),
                context->sample_count);
    std::fflush(stdout);
    _exit(0);
  }
  if (child > 0) waitpid(child, nullptr, 0);

  RunOptions options;
  options.input_dir = input.string();
  options.output_dir = (input.parent_path() / "memory_bench_out").string();
  options.quick_mode = true;
  std::fflush(stdout);
  const int saved_stdout = dup(STDOUT_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  bool ok = false;
  {
    auto context = CreateInductionContext();
    ok = RunPipeline(options, context.get());
  }
  std::fflush(stdout);
  dup2(saved_stdout, STDOUT_FILENO);

  const uint64_t peak = PeakRss();
  std::printf("Run: %s\n", ok ? "completed" : "FAILED");
  std::printf("Corpus:           %10.1f MiB\n", MiB(corpus));
  std::printf("Peak before run:  %10.1f MiB\n", MiB(before));
  std::printf("Peak memory:      %10.1f MiB\n", MiB(peak));
  std::printf("Peak - corpus:    %10.1f MiB (allowance %.0f MiB)\n",
              static_cast<double>(peak) / 1048576.0 - MiB(corpus), MiB(kAllowance));
  const bool within = peak < corpus + kAllowance;
  std::printf("%s\n", within ? "WITHIN corpus + 64 MiB" : "ABOVE corpus + 64 MiB");
  std::error_code ignored;
  fs::remove_all(options.output_dir.value(), ignored);
  if (made) fs::remove_all(input.parent_path(), ignored);
  return ok && within ? 0 : 1;
}
