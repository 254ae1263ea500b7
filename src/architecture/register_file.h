#pragma once

#include "context/context.h"

// Phase 9: overwrites the register file; false only without a context.
bool InferRegisterFile(InductionContext& context);
