#pragma once

// Instruction analysis checks the opcode table against the corpus as a
// whole: the share of opcodes that occur in at least half of the samples.
// A widely used table gains confidence, a rarely used one loses it.

#include "context/context.h"

// The share S, 0 to 1, of opcodes found in at least half of the samples;
// 0 with fewer than two samples or an empty table.
double AnalyzeInstructions(const InductionContext& context);

// Adjusts every opcode's confidence by S. False when the table is empty;
// with fewer than two samples nothing changes.
bool AnalyzeInstructionUsage(InductionContext& context);
