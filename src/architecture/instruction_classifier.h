#pragma once

#include "context/context.h"

// Phase 11: categories and mnemonics of the opcode table.
bool ClassifyInstructions(InductionContext& context);
