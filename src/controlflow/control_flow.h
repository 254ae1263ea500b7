#pragma once

// Decides the control-flow class of each opcode (return, call, jump, branch,
// or a data-processing, load or memory class) from its operand layout and from
// where its operands point in the samples.

#include <cstdint>

#include "context/context.h"

// Gives opcodes their control-flow classes and prints the summary line.
void ClassifyControlFlow(InductionContext& context);

// The operand after opcode byte c behaves like a displacement relative to the
// end of an instruction of `length` bytes (8-bit below 3 bytes, else 16-bit).
bool IsRelativeBranch(const InductionContext& context, uint8_t opcode, int32_t length);

// The 16-bit operand behaves like an absolute jump target at some load base.
bool IsAbsoluteJump(const InductionContext& context, uint8_t opcode, int32_t length);

// The 16-bit operand behaves like a call target, with returns shortly after
// the targets.
bool IsCall(const InductionContext& context, uint8_t opcode, int32_t length);
