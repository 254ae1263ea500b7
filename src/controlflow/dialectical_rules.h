#pragma once

#include "context/context.h"

// Penalises jump clusters and detects opcode families.
void ApplyDialecticalRules(InductionContext& context);
