#pragma once

#include "context/context.h"

// Rates function sizes and corrects opcode lengths in rounds.
void ConvergeFunctionLengths(InductionContext& context);
