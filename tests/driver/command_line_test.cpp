/*
 * Pins how the program's arguments become RunOptions and what the banner and usage texts look
 * like. A table of command lines goes through ParseCommandLine, and both the outcome and the
 * stored options are compared, since values read before a failure or a help request stay visible
 * to the caller. The text tests work on returned strings, so no output has to be captured.
 */
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Rows are filled by position, so the order of the fields matters and a new one belongs at the
// end. The defaults are the values expected when an option is absent, which lets a row stop at its
// last unusual value. An empty optional means that the option was never stored, which differs from
// an empty string.
struct ParseCase {
  std::vector<const char*> args;  // after the program name
  ParseOutcome outcome;
  std::optional<std::string> input;
  std::optional<std::string> output;
  int32_t cpu_threads = 8;
  int32_t max_iterations = 100;
  bool quick = false;
  bool verbose = false;
  bool fast = false;
};

}  // namespace

TEST(CommandLine, ParsesTableOfCommandLines) {
  using O = ParseOutcome;
  // Numbers are read up to the first character that does not fit: "  -12x" gives -12, and "abc"
  // gives 0 instead of the default 8. 99999999999 is expected to stop at 2147483647. Zero and
  // negative counts still parse as valid, so code that uses them cannot rely on a positive value.
  const std::vector<ParseCase> cases = {
      {{"--input", "in", "--output", "out"}, O::kValid, "in", "out"},
      {{"-i", "in", "-o", "out", "-v", "--mode", "quick"}, O::kValid, "in", "out", 8, 100, true, true},
      // An option without a value at the end is ignored.
      {{"-i", "in", "-o"}, O::kInvalid, "in", std::nullopt},
      {{"-i", "in", "-o", "out", "--mode"}, O::kValid, "in", "out"},
      // "--mode" consumes any word; only "quick" counts.
      {{"-i", "in", "--mode", "fast", "-o", "out"}, O::kValid, "in", "out"},
      {{"-i", "in", "--mode", "QUICK", "-o", "out"}, O::kValid, "in", "out"},
      // Numbers read like atoi; no range check.
      {{"-i", "in", "-o", "out", "-t", "abc"}, O::kValid, "in", "out", 0},
      {{"-i", "in", "-o", "out", "-t", "  -12x", "--max-iterations", "0"}, O::kValid, "in", "out", -12, 0},
      {{"-i", "in", "-o", "out", "--cpu-threads", "+7", "--max-iterations", "-5"}, O::kValid, "in", "out", 7, -5},
      {{"-i", "in", "-o", "out", "--max-iterations", "99999999999"}, O::kValid, "in", "out", 8, 2147483647},
      // Options are case-sensitive; unknown words and stray values are skipped.
      {{"-I", "in", "-o", "out"}, O::kInvalid, std::nullopt, "out"},
      {{"stray", "-i", "in", "extra", "--Output", "x", "-o", "out"}, O::kValid, "in", "out"},
      // A value is taken whatever it looks like.
      {{"-i", "-v", "-o", "out"}, O::kValid, "-v", "out"},
      // A repeated option replaces the earlier value.
      {{"-i", "a", "-o", "x", "--input", "b", "--output", "y"}, O::kValid, "b", "y"},
      // Fast mode needs model, ROM and output; the input is then optional.
      {{"--fast", "--model", "m", "--rom", "r", "--output", "o"}, O::kValid, std::nullopt, "o", 8, 100, false, false,
       true},
      {{"--fast", "-m", "m", "-o", "o"}, O::kInvalid, std::nullopt, "o", 8, 100, false, false, true},
      {{"--fast", "-i", "in", "-o", "o"}, O::kInvalid, "in", "o", 8, 100, false, false, true},
      // Help as an option wins at once; as a consumed value it is only a value.
      {{"-h"}, O::kHelp, std::nullopt, std::nullopt},
      {{"-i", "in", "--help", "-o", "out"}, O::kHelp, "in", std::nullopt},
      {{"-i", "--help", "-o", "out"}, O::kValid, "--help", "out"},
      // The version likewise.
      {{"--version"}, O::kVersion, std::nullopt, std::nullopt},
      {{"-i", "in", "--version", "-h"}, O::kVersion, "in", std::nullopt},
      {{"-i", "--version", "-o", "out"}, O::kValid, "--version", "out"},
  };
  for (const ParseCase& c : cases) {
    std::ostringstream line;
    for (const char* a : c.args) line << a << ' ';
    SCOPED_TRACE(line.str());
    // The program name takes index 0, as in main, but no null pointer follows the last argument.
    // The parser must therefore stop by the count, which matters for rows that end in an option
    // without its value.
    std::vector<const char*> argv = {"ostrix"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A new object for each row keeps values from one command line out of the next.
    RunOptions options;
    EXPECT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), options), c.outcome);
    EXPECT_EQ(options.input_dir, c.input);
    // After help or version the output directory is not compared, while the input still is: "-i in
    // --help" must keep "in".
    if (c.outcome != O::kHelp && c.outcome != O::kVersion) {
      EXPECT_EQ(options.output_dir, c.output);
    }
    EXPECT_EQ(options.cpu_threads, c.cpu_threads);
    EXPECT_EQ(options.max_iterations, c.max_iterations);
    EXPECT_EQ(options.quick_mode, c.quick);
    EXPECT_EQ(options.verbose, c.verbose);
    EXPECT_EQ(options.fast_mode, c.fast);
  }
}

// The table has no columns for the model and ROM paths, so they are checked here, through the
// short options. The count 8 must match the array.
TEST(CommandLine, FastModeKeepsModelAndRom) {
  const char* argv[] = {"ostrix", "--fast", "-m", "model.bin", "-r", "game.nes", "-o", "out"};
  RunOptions options;
  ASSERT_EQ(ParseCommandLine(8, argv, options), ParseOutcome::kValid);
  EXPECT_EQ(options.model_path, "model.bin");
  EXPECT_EQ(options.rom_path, "game.nes");
}

TEST(CommandLine, BannerBoxLinesAre67Characters) {
  std::istringstream banner(BannerText(12, 16384));
  std::vector<std::string> lines;
  for (std::string line; std::getline(banner, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 12u);  // an empty line, ten banner lines, an empty line
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[11], "");
  for (int i : {1, 2, 3, 4, 5, 6, 7, 10}) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(lines[i].size(), 67u);
    EXPECT_EQ(lines[i].back(), lines[i][2]);  // "|...|" or "=...="
  }
  EXPECT_EQ(lines[8], "  |   CPU Cores: 12      Memory: 16384  MB    Arch: x64         |");
}

TEST(CommandLine, UsageTextIsExact) {
  // The defaults 8 and 100 printed here are the ones ParseCase expects, so a changed default has
  // to be updated in both places. Each literal carries its own newline; without it two lines would
  // run together.
  EXPECT_EQ(UsageText(),
            "Usage:\n"
            "  Analysis Mode:\n"
            "    ostrix --input <ROM_DIR> --output <OUT_DIR> [options]\n\n"
            "  Fast Mode:\n"
            "    ostrix --fast --model <MODEL_FILE> --rom <ROM_FILE> --output <OUT_DIR>\n\n"
            "Required:\n"
            "  -i, --input <dir>       ROM sample directory (same ISA, many programs)\n"
            "  -o, --output <dir>      Output directory\n\n"
            "Options:\n"
            "  -t, --cpu-threads <N>   CPU threads (default: 8)\n"
            "  --max-iterations <N>    Max induction iterations (default: 100)\n"
            "  --mode quick            Quick mode (skip multi-round iteration)\n"
            "  -v, --verbose           Verbose output\n"
            "  --fast                  Fast mode (from trained model)\n"
            "  -m, --model <file>      Model file (Fast mode required)\n"
            "  -r, --rom <file>        ROM file (Fast mode required)\n");
}
