#include "opcodes/operand_partitioner.h"

OpcodeLookup BuildOpcodeLookup(const InductionContext& context) {
  OpcodeLookup lookup{};
  for (int32_t i = 0; i < context.opcode_count; ++i) {
    OpcodeInfo* info = context.opcodes[i].get();
    if (info && !lookup[info->opcode_bytes[0]]) lookup[info->opcode_bytes[0]] = info;
  }
  return lookup;
}

OperandProbe ProbeOperandBytes(const InductionContext&, const OpcodeLookup&, int32_t) { return {}; }

void PartitionOperands(int32_t, int32_t, int32_t, OperandJob&) {}
