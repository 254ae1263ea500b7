/*
 * Turns the argument vector into run options and produces the program's console text. The parser
 * makes one left-to-right pass that writes straight into the caller's options, then checks that
 * the chosen mode has the paths it needs. Numeric values go through a saturating decimal reader,
 * so bad digits or huge values never fail the parse. The text builders return strings without
 * printing, and thin print functions send those strings to stdout, with the banner first querying
 * the machine for its processor count and memory.
 */
#include "driver/command_line.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

#include "support/worker_pool.h"

namespace {

// Matches the whole argument, so "--input=dir" is not "--input". A null short form means the
// option has none, and the check for it must come before the second strcmp.
bool Is(const char* argument, const char* long_form, const char* short_form = nullptr) {
  return std::strcmp(argument, long_form) == 0 || (short_form && std::strcmp(argument, short_form) == 0);
}

}  // namespace

// Skips leading blanks, takes at most one sign, then reads digits up to the first other character:
// " -12abc" gives -12 and "abc" gives 0.
int32_t ParseNumber(const char* text) {
  // isspace and isdigit are undefined for negative values, which plain char can hold for bytes
  // above 127, so the text is read as unsigned char.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (std::isspace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  int64_t value = 0;
  // One more than the largest int32_t, 2147483648, because that is the magnitude of the smallest
  // one; a negative number needs it to reach -2147483648.
  constexpr int64_t kLimit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
  for (; std::isdigit(*p); ++p) {
    // value is at most 2147483648 here, so ten times that plus a digit fits easily in 64 bits.
    // Clamping after each digit keeps this true however long the number is.
    value = value * 10 + (*p - '0');
    if (value > kLimit) value = kLimit;
  }
  if (negative) value = -value;
  // Only a positive value can still be out of range: "2147483648" becomes 2147483647, while
  // "-2147483648" passes unchanged.
  if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

ParseOutcome ParseCommandLine(int argc, const char* const argv[], RunOptions& options, std::string* reason) {
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    // Help and version end the parse where they stand. "--help --listing x" therefore shows the
    // help, while "--listing x --help" is rejected at the listing value first.
    if (Is(argument, "--help", "-h")) return ParseOutcome::kHelp;
    if (Is(argument, "--version")) return ParseOutcome::kVersion;
    if (Is(argument, "--verbose", "-v")) {
      options.verbose = true;
      continue;
    }
    if (Is(argument, "--fast")) {
      options.fast_mode = true;
      continue;
    }
    // Options with a value are recognised here once, so that the value is consumed in a single
    // place. A new one must be added both to this list and to the chain below.
    const bool takes_value = Is(argument, "--input", "-i") || Is(argument, "--output", "-o") ||
                             Is(argument, "--model", "-m") || Is(argument, "--rom", "-r") ||
                             Is(argument, "--cpu-threads", "-t") || Is(argument, "--max-iterations") ||
                             Is(argument, "--mode") || Is(argument, "--induction") || Is(argument, "--truth") ||
                             Is(argument, "--listing");
    // Anything else, stray values included, is skipped; so is an option that
    // has no value left after it.
    if (!takes_value || i + 1 >= argc) continue;
    // Advancing i keeps the value from being parsed as an option itself. It is taken whatever it
    // looks like: in "--input --fast", "--fast" becomes the input directory and fast mode stays
    // off.
    const char* value = argv[++i];
    if (Is(argument, "--input", "-i")) {
      options.input_dir = value;
    } else if (Is(argument, "--output", "-o")) {
      options.output_dir = value;
    } else if (Is(argument, "--model", "-m")) {
      options.model_path = value;
    } else if (Is(argument, "--rom", "-r")) {
      options.rom_path = value;
    } else if (Is(argument, "--cpu-threads", "-t")) {
      options.cpu_threads = ParseNumber(value);
    } else if (Is(argument, "--max-iterations")) {
      options.max_iterations = ParseNumber(value);
    } else if (Is(argument, "--truth")) {
      options.truth_path = value;
    } else if (Is(argument, "--listing")) {
      if (std::strcmp(value, "all") == 0 || std::strcmp(value, "first") == 0) {
        // Assigned for both choices, so a later "--listing first" undoes an earlier "--listing
        // all".
        options.listing_all = std::strcmp(value, "all") == 0;
      } else {
        // The caller may pass no reason string; the outcome is then the only sign of the bad
        // value.
        if (reason) *reason = std::string("unknown listing choice \"") + value + "\" (use first or all)";
        return ParseOutcome::kInvalid;
      }
    } else if (Is(argument, "--induction")) {
      if (std::strcmp(value, "classic") == 0) {
        options.induction = InductionMode::kClassic;
      } else if (std::strcmp(value, "evidence") == 0) {
        options.induction = InductionMode::kEvidence;
      } else {
        if (reason) *reason = std::string("unknown induction mode \"") + value + "\" (use classic or evidence)";
        return ParseOutcome::kInvalid;
      }
    } else if (std::strcmp(value, "quick") == 0) {
      // The one option left at this point is --mode; a value other than "quick" changes nothing
      // and is not an error.
      options.quick_mode = true;
    }
  }
  // Checks only that the options were given, not that the paths exist. A failure here leaves
  // reason untouched, which tells it apart from a bad option value.
  const bool valid = options.fast_mode
                         ? options.model_path && options.rom_path && options.output_dir
                         : options.input_dir && options.output_dir;
  return valid ? ParseOutcome::kValid : ParseOutcome::kInvalid;
}

std::string UsageText() {
  return "Usage:\n"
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
         "  --induction <mode>      classic (default) or evidence\n"
         "  --truth <file>          Score the induced table against a truth table\n"
         "  --listing <which>       first (default) or all: disassemble every sample into\n"
         "                          listings/ (evidence mode)\n"
         "  -v, --verbose           Verbose output\n"
         "  --fast                  Fast mode (from trained model)\n"
         "  -m, --model <file>      Model file (Fast mode required)\n"
         "  -r, --rom <file>        ROM file (Fast mode required)\n";
}

// The pieces are joined as adjacent string literals, so OSTRIX_VERSION must expand to a quoted
// string.
std::string VersionText() { return "ostrix " OSTRIX_VERSION "\n"; }

std::string BannerText(int32_t cpu_cores, size_t memory_mb) {
  char system_line[128];
  // The left-aligned widths keep the line's length constant up to four digits of cores and six of
  // memory.
  std::snprintf(system_line, sizeof system_line,
                "  |   CPU Cores: %-4d    Memory: %-6zu MB    Arch: x64         |\n", cpu_cores, memory_mb);
  return std::string(
             "\n"
             "  =================================================================\n"
             "  |                                                               |\n"
             "  |                      O S T R I X                              |\n"
             "  |              Unknown ISA Induction Engine                     |\n"
             "  |   Full-Automatic Instruction Set Analysis Framework      V0   |\n"
             "  |   Usage, outputs and issue reports: see README.md             |\n"
             "  =================================================================\n") +
         system_line +
         "  |   Engine: CPU(16-thread) + CUDA 13.2                       |\n"
         "  =================================================================\n\n";
}

size_t PhysicalMemoryMb() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 when it cannot tell, which must be caught before the casts to unsigned.
  if (pages <= 0 || page_size <= 0) return 0;
  // Multiplication binds tighter than the shift, so the byte total is formed first: 4194304 pages
  // of 4096 bytes are 17179869184 bytes, or 16384 MiB.
  return static_cast<size_t>(static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) >> 20);
}

void PrintBanner() { std::fputs(BannerText(LogicalProcessorCount(), PhysicalMemoryMb()).c_str(), stdout); }

void PrintUsage() { std::fputs(UsageText().c_str(), stdout); }

void PrintVersion() { std::fputs(VersionText().c_str(), stdout); }

void PrintVerboseLines(const RunOptions& options) {
  // After a valid parse, a missing input directory implies fast mode, since the other mode
  // requires one.
  std::printf("[INFO] Input: %s\n", options.input_dir ? options.input_dir->c_str() : "(fast mode)");
  std::printf("[INFO] Output: %s\n", options.output_dir ? options.output_dir->c_str() : "(null)");
  std::printf("[INFO] Threads: %d\n", options.cpu_threads);
  std::printf("[INFO] Max Iterations: %d\n", options.max_iterations);
  std::printf("[INFO] Mode: %s\n", options.fast_mode ? "Fast" : "Full");
}
