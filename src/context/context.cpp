#include "context/context.h"

#include <algorithm>
#include <iterator>

const char* CategoryName(int32_t category) {
  static const char* const kNames[] = {
      "Data Processing",    "Load/Store",         "Control",      "Unconditional Jump",
      "Subroutine Call",    "Conditional Branch", "Memory Operation",
      "I/O Operation",      "Stack Operation",    "Subroutine Return",
  };
  if (category < 0 || category > 9) return "Unclassified";
  return kNames[category];
}

void CountPayloadBytes(RomSample& sample) {
  std::fill(std::begin(sample.byte_counts), std::end(sample.byte_counts), 0);
  const uint8_t* p = sample.payload();
  for (uint64_t i = 0; i < sample.payload_size; ++i) ++sample.byte_counts[p[i]];
}

void BuildBytePositionIndex(RomSample& sample) {
  CountPayloadBytes(sample);
  for (int b = 0; b < 256; ++b) {
    sample.byte_positions[b].clear();
    sample.byte_positions[b].reserve(sample.byte_counts[b]);
  }
  const uint8_t* p = sample.payload();
  for (uint64_t i = 0; i < sample.payload_size; ++i) sample.byte_positions[p[i]].push_back(static_cast<uint32_t>(i));
  sample.positions_indexed = true;
}

std::unique_ptr<InductionContext> CreateInductionContext() {
  auto context = std::make_unique<InductionContext>();
  context->samples.reserve(64);
  return context;
}
