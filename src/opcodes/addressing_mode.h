#pragma once

#include "context/context.h"

// Phase 7: induces the addressing-mode list.
bool AddressingMode(InductionContext& context);
