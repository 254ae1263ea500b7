/*
 * Empties the byte index, then refills it from the table, skipping null records. The index holds
 * plain pointers into the table, so it needs rebuilding after records are removed or replaced.
 */
#include "verification/opcode_lookup.h"

#include <algorithm>
#include <iterator>

void RebuildOpcodeByByte(InductionContext& context) {
  std::fill(std::begin(context.opcode_by_byte), std::end(context.opcode_by_byte), nullptr);
  const int32_t count = std::min<int32_t>(context.opcode_count, static_cast<int32_t>(context.opcodes.size()));
  for (int32_t k = 0; k < count; ++k) {
    OpcodeInfo* info = context.opcodes[k].get();
    if (info != nullptr && context.opcode_by_byte[info->opcode_bytes[0]] == nullptr) {
      context.opcode_by_byte[info->opcode_bytes[0]] = info;
    }
  }
}
