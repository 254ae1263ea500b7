#include "context/context.h"

const char* CategoryName(int32_t category) {
  static const char* const kNames[] = {
      "Data Processing",    "Load/Store",         "Control",      "Unconditional Jump",
      "Subroutine Call",    "Conditional Branch", "Memory Operation",
      "I/O Operation",      "Stack Operation",    "Subroutine Return",
  };
  if (category < 0 || category > 9) return "Unclassified";
  return kNames[category];
}

void BuildBytePositionIndex(RomSample& sample) {
  uint32_t counts[256] = {};
  const uint8_t* p = sample.payload();
  const uint64_t n = sample.payload_size;
  for (uint64_t i = 0; i < n; ++i) ++counts[p[i]];
  for (int b = 0; b < 256; ++b) {
    sample.byte_positions[b].clear();
    sample.byte_positions[b].reserve(counts[b]);
  }
  for (uint64_t i = 0; i < n; ++i) sample.byte_positions[p[i]].push_back(static_cast<uint32_t>(i));
}

std::unique_ptr<InductionContext> CreateInductionContext() {
  auto context = std::make_unique<InductionContext>();
  context->samples.reserve(64);
  context->opcodes.resize(kOpcodeCapacity);
  return context;
}
