#pragma once

// Hand-built contexts for the architecture and induction tests: opcode records
// (from the shared builder) appended in table order and samples whose payload
// is the whole file.

#include <cstdint>
#include <memory>
#include <vector>

#include "../support/opcode_builder.h"
#include "context/context.h"

inline RomSample& AddSample(InductionContext& context, std::vector<uint8_t> payload) {
  auto sample = std::make_unique<RomSample>();
  sample->data = std::move(payload);
  sample->file_size = sample->data.size();
  sample->payload_size = sample->data.size();
  BuildBytePositionIndex(*sample);
  RomSample& ref = *sample;
  context.samples.push_back(std::move(sample));
  context.sample_count++;
  return ref;
}
