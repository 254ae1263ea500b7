#pragma once

// Shared decoding helpers of the structure analyses: the known-opcode flags,
// the opcode match at a payload position, the operand value of an
// instruction.

#include <array>
#include <cstdint>
#include <vector>

#include "context/context.h"

// Flag of byte b: some opcode-table entry with a pattern length of at least 1
// has opcode byte b.
using KnownOpcodeFlags = std::array<bool, 256>;
KnownOpcodeFlags BuildKnownOpcodeFlags(const InductionContext& context);

// What an opcode match requires beyond opcode byte, fit and pattern.
struct MatchFilter {
  uint32_t categories = 0;  // bit c set: category c accepted; 0 accepts any
  bool needs_operands = false;
};

constexpr uint32_t CategoryBit(int32_t c) { return 1u << c; }

// The opcode-table entries of each opcode byte, in table order, so that a
// match at a position tries only the entries that can match.
class OpcodeMatcher {
 public:
  explicit OpcodeMatcher(const InductionContext& context);

  // The first entry in table order matching at payload offset p, or null.
  const OpcodeInfo* Match(const uint8_t* payload, int64_t size, int64_t p, const MatchFilter& filter) const;

 private:
  std::vector<const OpcodeInfo*> by_byte_[256];
};

// The pattern bytes of op after the opcode byte equal the bytes after p.
bool PatternMatches(const OpcodeInfo& op, const uint8_t* payload, int64_t size, int64_t p);

// Operand width: instruction length minus pattern length.
inline int32_t OperandWidth(const OpcodeInfo& op) { return op.length - op.opcode_byte_count; }

// Operand value of op at offset p: the byte after the pattern (width 1) or
// the little-endian word after it (width 2); false for other widths. The
// instruction must fit in the payload from p.
bool OperandValueAt(const OpcodeInfo& op, const uint8_t* payload, int64_t p, uint32_t* value);
