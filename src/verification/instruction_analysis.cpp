#include "verification/instruction_analysis.h"

#include <algorithm>
#include <vector>

namespace {

// Usage scores above kWidelyUsed raise every opcode's confidence by
// kConfidenceStep (capped at 1); scores below kRarelyUsed scale it by
// kConfidenceDamping.
constexpr double kWidelyUsed = 0.7;
constexpr double kRarelyUsed = 0.3;
constexpr double kConfidenceStep = 0.05;
constexpr double kConfidenceDamping = 0.9;

}  // namespace

double AnalyzeInstructions(const InductionContext& context) {
  const int32_t count = context.opcodes.size();
  if (context.sample_count < 2 || count <= 0) return 0.0;

  // A byte's occurrences count for the opcode it decodes as, so the samples
  // holding each opcode are read off the per-sample byte counts.
  std::vector<int32_t> present(static_cast<size_t>(count), 0);
  const OpcodeInfo* first = &context.opcodes[0];
  const int32_t samples = std::min<int32_t>(context.sample_count, static_cast<int32_t>(context.samples.size()));
  for (int32_t s = 0; s < samples; ++s) {
    const RomSample* sample = context.samples[s].get();
    if (sample == nullptr) continue;
    for (int b = 0; b < 256; ++b) {
      const OpcodeInfo* op = context.opcodes.ForByte(static_cast<uint8_t>(b));
      if (op != nullptr && sample->byte_counts[b] > 0) ++present[static_cast<size_t>(op - first)];
    }
  }

  const int32_t threshold = context.sample_count / 2;
  const auto widely_used = std::count_if(present.begin(), present.end(), [&](int32_t n) { return n >= threshold; });
  return static_cast<double>(widely_used) / count;
}

bool AnalyzeInstructionUsage(InductionContext& context) {
  if (context.opcodes.empty()) return false;
  if (context.sample_count < 2) return true;
  const double score = AnalyzeInstructions(context);
  for (OpcodeInfo& info : context.opcodes) {
    if (score > kWidelyUsed) {
      info.confidence = std::min(info.confidence + kConfidenceStep, 1.0);
    } else if (score < kRarelyUsed) {
      info.confidence *= kConfidenceDamping;
    }
  }
  return true;
}
