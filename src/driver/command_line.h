#pragma once

// Command line of the ostrix executable: option parsing, banner, usage text and
// the verbose start-up lines.

#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/run_options.h"

enum class ParseOutcome {
  kValid,    // the options are complete for the selected mode
  kInvalid,  // a required option is missing
  kHelp,     // "-h" or "--help" appeared as an option
  kVersion,  // "--version" appeared as an option
};

// Reads argv[1..argc-1] into the option fields of `options` (which start at
// their defaults). An option missing its value at the end of the line is
// ignored; unknown arguments are skipped. An invalid option value (an unknown
// induction mode) ends the parse as kInvalid with a one-line reason.
ParseOutcome ParseCommandLine(int argc, const char* const argv[], RunOptions& options,
                              std::string* reason = nullptr);

// Decimal integer from the start of the text (leading blanks and a sign
// allowed); 0 when the text does not begin with a number. Values beyond the
// 32-bit range saturate.
int32_t ParseNumber(const char* text);

std::string UsageText();
// "ostrix <version>" and a line end.
std::string VersionText();
std::string BannerText(int32_t cpu_cores, size_t memory_mb);

// Prints the banner with this machine's processor count and memory size.
void PrintBanner();
void PrintUsage();
void PrintVersion();
void PrintVerboseLines(const RunOptions& options);

// Total physical memory in MiB (0 when unknown).
size_t PhysicalMemoryMb();
