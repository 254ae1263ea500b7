#pragma once

#include "context/context.h"

// Raises the confidence (never above 1.0) of classified opcodes by how many of
// the first 50 samples contain them and how steady their rate is, and of
// middling-frequency opcodes and classified opcodes with operands. Prints
// nothing; does nothing with fewer than 3 samples or an empty table.
void BoostCrossSampleConsistency(InductionContext& context);
