// Runs the built ostrix executable on small fixture directories.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "binary_run.h"
namespace fs = std::filesystem;

namespace {

// Empty lines are kept, but a final newline adds no extra entry: "a\n\nb\n" gives "a", "", "b".
// The tests that index into a report rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Rows of a timing report: the lines between the column rule and the next
// empty line.
int PhaseRows(const std::string& report) {
  const std::vector<std::string> lines = Lines(report);
  int rows = 0;
  bool in_rows = false;
  for (const std::string& line : lines) {
    if (in_rows) {
      if (line.empty()) break;
      ++rows;
    } else if (line.rfind("-----  ---", 0) == 0) {
      in_rows = true;
    }
  }
  return rows;
}

// A tiny 6502-like program image in an iNES container.
void WriteFixtureRom(const fs::path& path, uint8_t seed) {
  // The 16-byte header: 4 signature bytes, one 16 KiB program bank, one 8 KiB character bank and
  // 10 zero bytes. The two counts must match the 16384 and 8192 bytes written after it.
  std::string file = std::string("NES\x1A", 4) + '\x01' + '\x01' + std::string(10, '\0');
  std::string bank(16384, '\xEA');
  const unsigned char program[] = {0xA2, 0x00, 0xBD, 0x00, 0x90, 0x9D, 0x00, 0x02, 0xE8, 0xE0, 0x10, 0xD0,
                                   0xF5, 0x20, 0x20, 0x80, 0x4C, 0x00, 0x80, 0x60, 0xA9, 0x01, 0x85, 0x10};
  // Copies of the 24-byte program fill the first 8 KiB, each followed by a gap of seed % 5 bytes
  // left at 0xEA: they start at 0, 25, 50 for seed 1 and at 0, 26, 52 for seed 2. Byte 1 of each
  // copy also takes the seed, so the two ROMs differ in content as well as spacing.
  for (size_t at = 0; at + sizeof program < 8192; at += sizeof program + (seed % 5)) {
    for (size_t k = 0; k < sizeof program; ++k) bank[at + k] = static_cast<char>(program[k] ^ (k == 1 ? seed : 0));
  }
  // The 6502 reset vector, low byte first: 0x00 then 0x80 gives 0x8000. Offset 16380 is where
  // address 0xFFFC falls when the bank ends at the top of memory.
  bank[16384 - 4] = '\x00';
  bank[16384 - 3] = '\x80';
  std::ofstream(path, std::ios::binary) << file << bank << std::string(8192, '\x55');
}

// Gives each test its own directory with two ROMs to load and an input directory that holds no
// usable one. The tests run the executable, then check its exit code, its output streams and the
// files left under dir_.
class OstrixBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("ostrix_e2e_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "roms");
    // A directory with a ROM's file name: the loader meets an entry it has to skip and is left
    // with nothing to load.
    fs::create_directories(dir_ / "empty" / "subdir.nes");
    WriteFixtureRom(dir_ / "roms" / "one.nes", 1);
    WriteFixtureRom(dir_ / "roms" / "two.nes", 2);
  }
  void TearDown() override { fs::remove_all(dir_); }

  RunResult Run(const std::string& args) { return RunOstrix(dir_, args); }

  // Runs with files limited to `blocks` 512-byte blocks (SIGXFSZ ignored, so
  // a write past the limit fails with EFBIG). Standard output and error go
  // through pipes, out of reach of the limit.
  RunResult RunWithFileSizeLimit(const std::string& args, int blocks) {
    const fs::path out = dir_ / "stdout.txt";
    const fs::path err = dir_ / "stderr.txt";
    const fs::path rc = dir_ / "rc.txt";
    // Descriptor 4 is the pipe to the outer cat and 3 the pipe to the inner one, so the program's
    // output ends in stdout.txt and its errors in stderr.txt. Both cat processes start outside the
    // subshell that sets ulimit. A pipeline returns the status of its last command, so the
    // program's own status goes through rc.txt; that write is under the limit, but a few bytes fit
    // in one block.
    const std::string command = "cd '" + dir_.string() + "' && { ( trap '' XFSZ; ulimit -f " + std::to_string(blocks) +
                                "; '" + OSTRIX_BINARY + "' " + args + " 2>&3 3>&-; echo $? >'" + rc.string() +
                                "' ) 3>&1 1>&4 | cat >'" + err.string() + "'; } 4>&1 | cat >'" + out.string() + "'";
    RunResult result;
    if (std::system(command.c_str()) != 0) return result;
    // The leading 0 keeps std::stoi from throwing on an empty file and does not change a real
    // status: "01" still reads as 1.
    result.exit_code = std::stoi("0" + ReadAll(rc));
    result.out = ReadAll(out);
    result.err = ReadAll(err);
    return result;
  }

  // A missing directory gives an empty list instead of an exception from the iterator, so callers
  // must check the size before they use dirs[0].
  std::vector<fs::path> RunDirectories(const fs::path& output) {
    std::vector<fs::path> dirs;
    if (!fs::exists(output)) return dirs;
    for (const auto& entry : fs::directory_iterator(output)) dirs.push_back(entry.path());
    return dirs;
  }

  fs::path dir_;
};

// Accepts "output_" (7 characters), 8 digits, "_" at index 15 and 6 digits, 22 characters in all,
// as in output_20260101_120000. A name with a suffix such as _2 is longer and is refused. The size
// is tested first so that name[15] exists.
bool IsRunDirectoryName(const std::string& name) {
  if (name.size() != 22 || name.rfind("output_", 0) != 0 || name[15] != '_') return false;
  for (size_t i = 7; i < name.size(); ++i) {
    if (i != 15 && !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

}  // namespace

TEST_F(OstrixBinary, FullRunWritesRunDirectoryAndFifteenTimingRows) {
  const RunResult run = Run("--input roms --output out/nested");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::vector<fs::path> dirs = RunDirectories(dir_ / "out" / "nested");
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(IsRunDirectoryName(dirs[0].filename().string())) << dirs[0];

  EXPECT_NE(run.out.find("\n[Phase 1/15] Loading ROM samples...\n  Loaded 2 ROM samples\n  [ProgramLoader] completed in "),
            std::string::npos);
  EXPECT_NE(run.out.find("[Phase 12/15] Iterative induction (max 100 iterations)...\n"), std::string::npos);
  // The path is printed as it was given, relative to the working directory, while the test opens
  // the same file through dir_.
  EXPECT_NE(run.out.find("\n  Timing report: out/nested/" + dirs[0].filename().string() + "/timing_report.txt\n"),
            std::string::npos);
  EXPECT_TRUE(run.out.ends_with("\n[SUCCESS] ISA analysis completed.\n"));

  const std::string report = ReadAll(dirs[0] / "timing_report.txt");
  EXPECT_EQ(PhaseRows(report), 15);
  EXPECT_NE(report.find("\n       Phase 01: ProgramLoader - Loading ROM samples "), std::string::npos);
  EXPECT_NE(report.find("\nTOTAL  All tracked phases"), std::string::npos);
  EXPECT_NE(report.find("  End Of Report\n"), std::string::npos);
}

TEST_F(OstrixBinary, QuickModeSkipsPhase12) {
  const RunResult run = Run("-i roms -o out --mode quick");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("Phase 12"), std::string::npos);
  const std::vector<fs::path> dirs = RunDirectories(dir_ / "out");
  ASSERT_EQ(dirs.size(), 1u);
  const std::string report = ReadAll(dirs[0] / "timing_report.txt");
  // One row fewer than the 15 of a full run: a skipped phase leaves no row at all, not one with
  // zero time.
  EXPECT_EQ(PhaseRows(report), 14);
  EXPECT_EQ(report.find("Phase 12"), std::string::npos);
}

TEST_F(OstrixBinary, FailedLoadLeavesOnlyTheReportHeader) {
  const RunResult run = Run("-i empty -o out");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "[WARNING] Skipped empty/subdir.nes: not a regular file: a directory\n"
            "[WARNING] 1 file skipped\n"
            "[ERROR] Failed to load ROM samples\n\n[ERROR] ISA analysis failed.\n");
  EXPECT_EQ(run.out.find("[Phase 2/15]"), std::string::npos);
  const std::vector<fs::path> dirs = RunDirectories(dir_ / "out");
  ASSERT_EQ(dirs.size(), 1u);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dirs[0])) files.push_back(entry.path().filename());
  EXPECT_EQ(files, std::vector<fs::path>{"timing_report.txt"});
  const std::vector<std::string> lines = Lines(ReadAll(dirs[0] / "timing_report.txt"));
  // Seven header lines, two of them followed by an empty line, then the
  // trailer of a run that did not finish.
  ASSERT_EQ(lines.size(), 11u);
  // The header and its two empty lines take indexes 0 to 8, with the column rule last; no phase
  // row may follow it.
  EXPECT_EQ(lines[8], "-----  -------------------------------------------------- ---------- --------");
  EXPECT_EQ(lines[9], "");
  EXPECT_EQ(lines[10].rfind("  RUN NOT FINISHED: ", 0), 0u);
}

// Output files that cannot be written fail the run; every writer still runs,
// and a timing report that cannot be written either does not stop the run
// from ending normally.
TEST_F(OstrixBinary, FailedOutputWritesFailTheRun) {
  // 8 blocks are 4096 bytes and 1 block is 512. The lists name writers that must fail, not the
  // only ones that may: nothing here checks that the others succeed.
  struct Case {
    int blocks;
    std::vector<std::string> failed;  // writers that must report a failure
  } cases[] = {
      {8, {"Disasm engine"}},
      {1, {"Assembly", "ISA document", "Disasm engine", "JSON report", "HTML report"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    // Both cases share dir_, and the check for exactly one run directory needs the first case's
    // output gone.
    fs::remove_all(dir_ / "out");
    const RunResult run = RunWithFileSizeLimit("-i roms -o out", c.blocks);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    for (const std::string& what : c.failed) {
      EXPECT_NE(run.err.find("  [WARN] " + what + " generation failed\n"), std::string::npos) << what << run.err;
    }
    EXPECT_NE(run.err.find(": File too large\n"), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with("[ERROR] Result generation failed\n\n[ERROR] ISA analysis failed.\n")) << run.err;
    EXPECT_NE(run.out.find("[Phase 15/15] Generating results...\n"), std::string::npos);
    EXPECT_EQ(run.out.find("[SUCCESS]"), std::string::npos);
    const std::vector<fs::path> dirs = RunDirectories(dir_ / "out");
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(fs::exists(dirs[0] / "timing_report.txt"));
  }
}

TEST_F(OstrixBinary, UncreatableOutputStopsBeforePhase1) {
  std::ofstream(dir_ / "blocker") << "not a directory";
  const RunResult run = Run("-i roms -o blocker/out");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err.rfind("[ERROR] Cannot create output directory \"blocker/out\": ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("\n[ERROR] ISA analysis failed.\n"), std::string::npos);
  EXPECT_EQ(run.out.find("[Phase 1/15]"), std::string::npos);
}

TEST_F(OstrixBinary, StartUpOutcomes) {
  struct Case {
    const char* args;
    int exit_code;
    bool banner;
    bool usage;
    const char* text;  // expected somewhere in stdout
  };
  // Help and version take effect wherever they stand among the arguments. --fast without -r ends
  // in the usage text, and "-t abc" is reported as 0 threads.
  const Case cases[] = {
      {"", 0, true, true, "Usage:\n"},
      {"--help", 0, false, true, "Usage:\n"},
      {"-i roms -h -o out", 0, false, true, "Usage:\n"},
      {"--version", 0, false, false, "ostrix " OSTRIX_VERSION "\n"},
      {"-i roms -o out --version", 0, false, false, "ostrix " OSTRIX_VERSION "\n"},
      {"-i roms", 1, false, true, "Usage:\n"},
      {"--fast -m model -r rom -o fastout", 1, true, false,
       "  Parallel workers: 16 threads\n"
       "  GPU: disabled (requires CUDA toolkit matching driver version)\n"
       "[Fast Mode] Loading model: model\n"
       "[Fast Mode] This mode is under development.\n"},
      {"--fast -m model -o fastout", 1, false, true, "Usage:\n"},
      {"-i roms -o out -v -t abc --max-iterations 0", 0, true, false,
       "[INFO] Input: roms\n[INFO] Output: out\n[INFO] Threads: 0\n[INFO] Max Iterations: 0\n[INFO] Mode: Full\n"},
      // No iteration: the header lines, then the limit and the closing line.
      {"-i roms -o out --max-iterations 0", 0, true, false,
       "  Simulation verification runs every 5 iterations using multi-threaded tracing.\n"
       "  Max iterations reached (0)\n"
       "  Phase 12 completed in "},
      {"-i roms -o out --max-iterations -3", 0, true, false,
       "[Phase 12/15] Iterative induction (max -3 iterations)...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult run = Run(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out.find("O S T R I X") != std::string::npos, c.banner);
    EXPECT_EQ(run.out.find("Usage:\n") != std::string::npos, c.usage);
    EXPECT_NE(run.out.find(c.text), std::string::npos) << run.out;
  }
  // Neither --fast case may create its output directory.
  EXPECT_FALSE(fs::exists(dir_ / "fastout"));
}
