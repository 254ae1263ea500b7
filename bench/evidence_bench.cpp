// Runs the evidence engine on a corpus directory, applies the model and
// scores the opcode table against a truth table:
//   evidence_bench <corpus-dir> [--truth <file>] [--repeat N] [--opcodes]
// Prints the engine's lines, the scorecard, the wall-clock time of the
// induction (best of the repeats), and the process's peak memory.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "context/context.h"
#include "context/sample_loader.h"
#include "evidence/apply_model.h"
#include "evidence/evidence_engine.h"
#include "evidence/truth_table.h"

namespace {

// No default case: kNone leaves the switch through its break and shares the "-" after it with any
// value outside the enumeration.
const char* FlowText(FlowClass flow) {
  switch (flow) {
    case FlowClass::kReturn: return "ret";
    case FlowClass::kCall: return "call";
    case FlowClass::kJump: return "jmp";
    case FlowClass::kBranch: return "jcc";
    case FlowClass::kNone: break;
  }
  return "-";
}

const char* OperandText(OperandKind kind) {
  switch (kind) {
    case OperandKind::kImmediate: return "imm";
    case OperandKind::kAbsolute: return "abs";
    case OperandKind::kRelative: return "rel";
    case OperandKind::kNone: break;
  }
  return "-";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir> [--truth <file>] [--repeat N] [--opcodes]\n", argv[0]);
    return 1;
  }
  std::string truth_path;
  int repeats = 1;
  bool list_opcodes = false;
  for (int a = 2; a < argc; ++a) {
    // The ++a consumes the option's value so the loop does not read it as an option of its own.
    // The repeat count is raised to at least 1, so text that atoi reads as 0 still gives one
    // induction and a real model to print.
    if (std::strcmp(argv[a], "--truth") == 0 && a + 1 < argc) truth_path = argv[++a];
    else if (std::strcmp(argv[a], "--repeat") == 0 && a + 1 < argc) repeats = std::max(1, std::atoi(argv[++a]));
    else if (std::strcmp(argv[a], "--opcodes") == 0) list_opcodes = true;
  }
  auto context = CreateInductionContext();
  if (!LoadSamples(argv[1], context.get())) {
    std::fprintf(stderr, "no samples loaded from %s\n", argv[1]);
    return 1;
  }
  uint64_t total = 0;
  for (int32_t s = 0; s < context->sample_count; ++s) total += context->samples[static_cast<size_t>(s)]->payload_size;

  EvidenceModel model;
  // Larger than any real time, so the first repeat always replaces it.
  double best_ms = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    // Every repeat starts from the same context because the model is applied only after the loop.
    // Each pass overwrites the model, so the last one is reported while the time is the best of
    // all.
    model = InduceEvidenceModel(*context);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    best_ms = std::min(best_ms, ms);
  }
  // Must come before the scoring below, which reads the context's opcode table and not the model.
  ApplyEvidenceModel(model, *context);

  if (list_opcodes) {
    for (int x = 0; x < 256; ++x) {
      const OpcodeEvidence& op = model.opcodes[static_cast<size_t>(x)];
      // A byte value outside the set is still listed if it has a flow class: "out" with "jmp" is
      // printed, "out" with "-" is skipped.
      if (!op.in_set && op.flow == FlowClass::kNone) continue;
      std::printf("%02X %s len %d%s %-4s %-3s@%d n %6lld hit %.3f chance %.3f z %7.1f bar %.2f gain %8.1f conf %.2f %s\n",
                  x, op.in_set ? "in " : "out", op.length, op.is_prefix ? "p" : " ", FlowText(op.flow),
                  OperandText(op.operand), op.operand_offset, static_cast<long long>(op.occurrences), op.hit_rate,
                  op.chance_rate, op.z_score, op.barrier_share, op.likelihood_gain, op.confidence,
                  op.evidence_class.c_str());
    }
  }
  // Only the first 12 samples are listed; the sample and byte totals on the last line cover the
  // whole corpus.
  for (size_t s = 0; s < model.samples.size() && s < 12; ++s) {
    const SampleEvidence& sample = model.samples[s];
    std::printf("sample %zu: base %04X%s%s, %zu entries, %zu code regions, %llu code bytes\n", s, sample.load_address,
                sample.mirrored ? " mirrored" : "", sample.banked ? " banked" : "", sample.entry_points.size(),
                sample.code.size(), static_cast<unsigned long long>(sample.code_bytes));
  }
  for (const std::string& line : model.undecided) std::printf("undecided: %s\n", line.c_str());

  if (!truth_path.empty()) {
    TruthTable truth;
    std::string error;
    // A truth table that cannot be loaded ends the run with status 1 after the model's lines are
    // out, but before the timing and memory line.
    if (!LoadTruthTable(truth_path, truth, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::printf("%s", FormatScorecard(ScoreOpcodeTable(context->opcodes, truth)).c_str());
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is in KiB, so 204800 prints as 200.0. It is the high-water mark of the
  // whole process, so loading, all repeats and the scoring count too, not just the induction.
  std::printf("%d samples, %llu payload bytes: induction %.1f ms, peak memory %.1f MB\n", context->sample_count,
              static_cast<unsigned long long>(total), best_ms, usage.ru_maxrss / 1024.0);
  return 0;
}
