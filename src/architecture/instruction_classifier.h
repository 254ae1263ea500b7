#pragma once

// Instruction classification decides a category for every opcode still
// unclassified, from its operand types and count, and then names every
// opcode: a base mnemonic per category and operand types, with a register
// range for families of opcodes that differ only in their low nibble.

#include <cstdint>

#include "context/context.h"

// Categories for the unclassified opcodes, then mnemonics; false when the
// opcode table is empty.
bool ClassifyInstructions(InductionContext& context);

// Base mnemonic of a category; t0 and t1 are the stored types of operand
// fields 0 and 1 (0 for an unused, zero-filled field).
const char* BaseMnemonic(int32_t category, int32_t operand_count, int32_t t0, int32_t t1);

// Rewrites every mnemonic; opcodes of a register family (one signature, a run
// of at least 4 consecutive low nibbles) gain 0.15 confidence and a
// "%s_R%d-R%d" register range.
void NameMnemonics(InductionContext& context);
