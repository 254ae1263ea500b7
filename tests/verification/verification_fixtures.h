#pragma once

// Hand-built contexts for the verification tests: samples from byte lists and
// opcode records (from the shared builder) whose one operand field follows the
// opcode byte.

#include <memory>
#include <vector>

#include "../support/opcode_builder.h"
#include "context/context.h"

inline RomSample& AddSample(InductionContext& context, std::vector<uint8_t> bytes) {
  auto sample = std::make_unique<RomSample>();
  sample->data = std::move(bytes);
  sample->file_size = sample->data.size();
  sample->payload_size = sample->data.size();
  BuildBytePositionIndex(*sample);
  context.samples.push_back(std::move(sample));
  context.sample_count = static_cast<int32_t>(context.samples.size());
  return *context.samples.back();
}

// Opcode bytes of the small instruction set the tests use.
constexpr uint8_t kNop = 0x01;   // 1 byte, data processing
constexpr uint8_t kRet = 0x60;   // 1 byte, return
constexpr uint8_t kJmp = 0x4C;   // 3 bytes, jump to addr16
constexpr uint8_t kBra = 0x80;   // 2 bytes, jump by rel8
constexpr uint8_t kCall = 0x20;  // 3 bytes, call addr16
constexpr uint8_t kCall8 = 0x22; // 2 bytes, call with an 8-bit operand
constexpr uint8_t kBcc = 0xD0;   // 2 bytes, conditional branch by rel8

inline void AddTestInstructionSet(InductionContext& context) {
  AddOpcode(context, kNop, 1, kCatDataProcessing);
  AddOpcode(context, kRet, 1, kCatReturn);
  AddOpcode(context, kJmp, 3, kCatJump, {}, {{kOperandAddress, 16, 8}});
  AddOpcode(context, kBra, 2, kCatJump, {}, {{kOperandRelative, 8, 8}});
  AddOpcode(context, kCall, 3, kCatCall, {}, {{kOperandAddress, 16, 8}});
  AddOpcode(context, kCall8, 2, kCatCall, {}, {{kOperandImmediate, 8, 8}});
  AddOpcode(context, kBcc, 2, kCatBranch, {}, {{kOperandRelative, 8, 8}});
}
