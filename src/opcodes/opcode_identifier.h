#pragma once

#include "context/context.h"

// Phase 5: creates the opcode table; true when it ends non-empty.
bool OpcodeIdentifier(InductionContext& context);
