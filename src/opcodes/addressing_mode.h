#pragma once

// Addressing-mode induction decides the list of addressing modes from the
// operand layouts of the opcode table: opcodes whose lengths, operand types
// and widths are close share a mode, and each mode is named and given an
// operand syntax from its field types.

#include <cstdint>

#include "context/context.h"

// One operand layout seen in the opcode table, with how many opcodes share it.
struct LayoutSignature {
  int32_t opcode_byte_count = 0;
  int32_t length = 0;
  int32_t operand_count = 0;
  int32_t types[4] = {};
  int32_t widths[4] = {};
  int32_t members = 0;
  int32_t first_index = 0;
};

// 0 for the same layout; otherwise a penalty that is at least 5.
double LayoutDistance(const LayoutSignature& signature, const OpcodeInfo& info);

// Replaces the addressing-mode list (a standard list when no layout gives a
// mode); false when the table is empty.
bool InduceAddressingModes(InductionContext& context);
