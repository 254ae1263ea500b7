#pragma once

// Hand-built contexts for the architecture and induction tests: opcode records
// appended in table order and samples whose payload is the whole file.

#include <cstdint>
#include <memory>
#include <vector>

#include "context/context.h"

inline OpcodeInfo& AddOpcode(InductionContext& context, uint8_t byte, int32_t length = 1, int32_t category = 10,
                             double confidence = 0.5, int32_t occurrences = 0) {
  auto info = std::make_unique<OpcodeInfo>();
  info->opcode_bytes[0] = byte;
  info->opcode_byte_count = 1;
  info->length = length;
  info->category = category;
  info->confidence = confidence;
  info->occurrences = occurrences;
  SetText(info->mnemonic, "op");
  OpcodeInfo& ref = *info;
  context.opcodes[context.opcode_count++] = std::move(info);
  return ref;
}

inline OpcodeInfo& AddOperand(OpcodeInfo& info, int32_t type, int32_t bit_width = 8) {
  OperandField& field = info.operands[info.operand_count++];
  field.type = type;
  field.bit_width = bit_width;
  return info;
}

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
