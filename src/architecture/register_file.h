#pragma once

// Register-file inference decides how many general registers the processor
// has, how wide they are and which special registers it needs, from the
// widths of the register fields, the widest immediate or address operand,
// the sample sizes, and whether calls, returns, stack or branch opcodes exist.

#include "context/context.h"

// Overwrites the register file of the context; always true.
bool InferRegisterFile(InductionContext& context);
