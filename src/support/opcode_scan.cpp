/*
 * Groups opcode-table entries by first byte, so a payload position is tried against one group
 * only, with fit, filter and remaining pattern bytes checked in turn. Reading an operand
 * afterwards relies on the instruction fitting.
 */
#include "support/opcode_scan.h"

#include <algorithm>

KnownOpcodeFlags BuildKnownOpcodeFlags(const InductionContext& context) {
  KnownOpcodeFlags flags{};
  for (const OpcodeInfo& op : context.opcodes)
    if (op.opcode_byte_count >= 1) flags[op.opcode_bytes[0]] = true;
  return flags;
}

OpcodeMatcher::OpcodeMatcher(const InductionContext& context) {
  // The groups keep addresses of table entries, so the table must outlive the matcher without
  // moving them.
  for (const OpcodeInfo& op : context.opcodes)
    if (op.opcode_byte_count >= 1) by_byte_[op.opcode_bytes[0]].push_back(&op);
}

bool PatternMatches(const OpcodeInfo& op, const uint8_t* payload, int64_t size, int64_t p) {
  const int32_t pattern = std::min(op.opcode_byte_count, 4);
  for (int32_t k = 1; k < pattern; ++k)
    if (p + k >= size || payload[p + k] != op.opcode_bytes[k]) return false;
  return true;
}

const OpcodeInfo* OpcodeMatcher::Match(const uint8_t* payload, int64_t size, int64_t p,
                                       const MatchFilter& filter) const {
  // p must lie inside the payload, since this read comes before the fit check.
  for (const OpcodeInfo* op : by_byte_[payload[p]]) {
    if (p + op->length > size) continue;
    // Shifting by a negative count or beyond 31 would be undefined, hence the range test first.
    if (filter.categories != 0 &&
        (op->category < 0 || op->category > 31 || (filter.categories & CategoryBit(op->category)) == 0))
      continue;
    if (filter.needs_operands && op->operand_count < 1) continue;
    if (!PatternMatches(*op, payload, size, p)) continue;
    return op;
  }
  return nullptr;
}

bool OperandValueAt(const OpcodeInfo& op, const uint8_t* payload, int64_t p, uint32_t* value) {
  const int32_t width = OperandWidth(op);
  if (op.opcode_byte_count < 0) return false;
  if (width == 1) {
    *value = payload[p + op.opcode_byte_count];
    return true;
  }
  if (width == 2) {
    // Bytes 34 12 (hex) after the pattern give 0x1234.
    const uint8_t* q = payload + p + op.opcode_byte_count;
    *value = static_cast<uint32_t>(q[0] | (q[1] << 8));
    return true;
  }
  return false;
}
