#include "verification/instruction_analysis.h"

#include <algorithm>
#include <vector>

double AnalyzeInstructions(InductionContext& context) {
  const int32_t slots = std::min<int32_t>(context.opcode_count, static_cast<int32_t>(context.opcodes.size()));
  if (context.sample_count < 2 || context.opcode_count <= 0) return 0.0;

  // Each payload byte is credited to the first slot in table order holding
  // that opcode byte, so one lookup per byte value replaces the table search.
  int32_t first_slot[256];
  std::fill(std::begin(first_slot), std::end(first_slot), -1);
  for (int32_t k = 0; k < slots; ++k) {
    const OpcodeInfo* info = context.opcodes[k].get();
    if (info != nullptr && first_slot[info->opcode_bytes[0]] < 0) first_slot[info->opcode_bytes[0]] = k;
  }

  // A slot's counter in a sample is above 0 exactly when its byte occurs in
  // that sample's payload, so the samples holding each byte are counted.
  std::vector<int32_t> present(std::max(slots, 0), 0);
  const int32_t samples = std::min<int32_t>(context.sample_count, static_cast<int32_t>(context.samples.size()));
  for (int32_t s = 0; s < samples; ++s) {
    const RomSample* sample = context.samples[s].get();
    if (sample == nullptr) continue;
    for (int b = 0; b < 256; ++b) {
      if (first_slot[b] >= 0 && sample->byte_counts[b] > 0) ++present[first_slot[b]];
    }
  }

  const int32_t threshold = context.sample_count / 2;
  int32_t widely_used = 0;
  for (int32_t k = 0; k < slots; ++k) {
    if (present[k] >= threshold) ++widely_used;
  }
  return static_cast<double>(widely_used) / context.opcode_count;
}
