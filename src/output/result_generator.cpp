#include "output/result_generator.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "output/assembly_listing.h"
#include "output/disasm_engine_writer.h"
#include "output/html_report.h"
#include "output/isa_document.h"
#include "output/json_report.h"

bool ResultGenerator(InductionContext& context, const std::string& run_dir) {
  if (run_dir.empty()) return false;
  // The runner normally created the directory already; a failure here shows
  // up as failed writers below.
  std::error_code ignored;
  std::filesystem::create_directories(run_dir, ignored);

  if (!GenerateAssembly(context, run_dir)) std::fputs("  [WARN] Assembly generation failed\n", stderr);
  if (!GenerateIsaDocument(context, run_dir)) std::fputs("  [WARN] ISA document generation failed\n", stderr);
  if (!GenerateDisasmEngine(context, run_dir)) std::fputs("  [WARN] Disasm engine generation failed\n", stderr);
  // An unopenable JSON file is skipped without a message.
  WriteJsonReport(context, run_dir);
  if (!GenerateHtmlReport(context, run_dir)) std::fputs("  [WARN] HTML report generation failed\n", stderr);
  return true;
}
