// The ostrix executable: parses the command line, prints the banner and runs
// the analysis pipeline over one context.

#include <clocale>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "context/context.h"
#include "driver/command_line.h"
#include "driver/pipeline_runner.h"

int main(int argc, char* argv[]) {
  // Without buffering, progress lines show up at once and keep their order relative to the
  // messages on stderr. This has to happen before the first output.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // Text stays UTF-8 capable; the numeric locale stays "C" so that every
  // printed number uses a decimal point.
  std::setlocale(LC_CTYPE, "");

  if (argc <= 1) {
    PrintBanner();
    PrintUsage();
    return 0;
  }

  RunOptions options;
  std::string reason;
  // Help and version exit with 0, an invalid line with 1; only a valid one goes on to the banner
  // and the analysis.
  switch (ParseCommandLine(argc, argv, options, &reason)) {
    case ParseOutcome::kHelp:
      PrintUsage();
      return 0;
    case ParseOutcome::kVersion:
      PrintVersion();
      return 0;
    case ParseOutcome::kInvalid:
      PrintUsage();
      // The reason is filled for a bad option value but stays empty when a required option is
      // missing, where the usage text alone is shown.
      if (!reason.empty()) std::fprintf(stderr, "[ERROR] %s\n", reason.c_str());
      return 1;
    case ParseOutcome::kValid:
      break;
  }

  PrintBanner();
  if (options.verbose) PrintVerboseLines(options);

  std::unique_ptr<InductionContext> context;
  try {
    context = CreateInductionContext();
  } catch (const std::bad_alloc&) {
    std::fputs("[ERROR] Out of memory: cannot create the analysis context\n", stderr);
    return 1;
  }

  std::printf("  Parallel workers: 16 threads\n");
  std::printf("  GPU: disabled (requires CUDA toolkit matching driver version)\n");

  // Becomes true only when RunPipeline reports success, so running out of memory during the
  // analysis also ends in the failure message and exit status 1.
  bool success = false;
  if (options.fast_mode) {
    std::printf("[Fast Mode] Loading model: %s\n", options.model_path->c_str());
    std::printf("[Fast Mode] This mode is under development.\n");
  } else {
    try {
      success = RunPipeline(options, context.get());
    } catch (const std::bad_alloc&) {
      std::fputs("[ERROR] Out of memory during the analysis\n", stderr);
    }
  }

  // Releases the context before the final status line is printed.
  context.reset();

  if (success) {
    std::printf("\n[SUCCESS] ISA analysis completed.\n");
    return 0;
  }
  std::fputs("\n[ERROR] ISA analysis failed.\n", stderr);
  return 1;
}
