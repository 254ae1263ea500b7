#pragma once

// Hand-built contexts for the verification tests: samples from byte lists and
// opcode records with one operand.

#include <memory>
#include <vector>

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

// Adds an opcode record to the next table slot; operand_width 0 means none.
inline OpcodeInfo& AddOpcode(InductionContext& context, uint8_t byte, int32_t length, int32_t category,
                             int32_t operand_type = 0, int32_t operand_width = 0) {
  auto info = std::make_unique<OpcodeInfo>();
  info->opcode_bytes[0] = byte;
  info->opcode_byte_count = 1;
  info->length = length;
  info->category = category;
  info->confidence = 0.5;
  if (operand_width != 0) {
    info->operand_count = 1;
    info->operands[0].type = operand_type;
    info->operands[0].bit_offset = 8;
    info->operands[0].bit_width = operand_width;
  }
  OpcodeInfo& ref = *info;
  context.opcodes[context.opcode_count++] = std::move(info);
  context.opcode_by_byte[byte] = context.opcode_by_byte[byte] ? context.opcode_by_byte[byte] : &ref;
  return ref;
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
  AddOpcode(context, kJmp, 3, kCatJump, kOperandAddress, 16);
  AddOpcode(context, kBra, 2, kCatJump, kOperandRelative, 8);
  AddOpcode(context, kCall, 3, kCatCall, kOperandAddress, 16);
  AddOpcode(context, kCall8, 2, kCatCall, kOperandImmediate, 8);
  AddOpcode(context, kBcc, 2, kCatBranch, kOperandRelative, 8);
}
