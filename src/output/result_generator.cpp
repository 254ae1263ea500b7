#include "output/result_generator.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "output/assembly_listing.h"
#include "output/disasm_engine_writer.h"
#include "output/evidence_isa_document.h"
#include "output/evidence_listing.h"
#include "output/html_report.h"
#include "output/isa_document.h"
#include "output/isa_model_writer.h"
#include "output/json_report.h"

bool GenerateResults(InductionContext& context, const std::string& run_dir) {
  if (run_dir.empty()) return false;
  // The runner normally created the directory already; a failure here shows
  // up as failed writers below.
  std::error_code ignored;
  std::filesystem::create_directories(run_dir, ignored);

  // Every writer runs even when an earlier one failed; the run fails when any
  // of them did.
  bool ok = true;
  auto report = [&ok](bool written, const char* what) {
    if (written) return;
    std::fprintf(stderr, "  [WARN] %s generation failed\n", what);
    ok = false;
  };
  // The evidence mode lists its samples with the induced model; the classic
  // mode keeps its own listing.
  const bool evidence = context.evidence.has_value();
  report(evidence ? GenerateEvidenceAssembly(context, run_dir) : GenerateAssembly(context, run_dir), "Assembly");
  report(evidence ? GenerateEvidenceIsaDocument(context, run_dir) : GenerateIsaDocument(context, run_dir),
         "ISA document");
  report(GenerateDisasmEngine(context, run_dir), "Disasm engine");
  report(WriteJsonReport(context, run_dir), "JSON report");
  report(GenerateHtmlReport(context, run_dir), "HTML report");
  if (evidence) report(WriteIsaModel(context, run_dir), "ISA model");
  return ok;
}
