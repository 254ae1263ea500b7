#pragma once

#include "context/context.h"

// Clears context.opcode_by_byte and registers every present record of the
// opcode table under its opcode byte; the first record in table order wins.
void RebuildOpcodeByByte(InductionContext& context);
