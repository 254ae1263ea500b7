#pragma once

#include "context/context.h"

// Rates function sizes and corrects opcode lengths in rounds.
void ConvergeFunctionLengths(InductionContext& context);

// Rating of the function size distribution, 0.05 to 1.0 (0.0 without functions).
double FunctionLengthScore(const InductionContext& context);
// Plausibility of a return opcode (0.0 for a missing entry or a non-return).
double RetCandidateScore(const InductionContext& context, const OpcodeInfo* entry);
// The three corrections; each returns the number of entries changed.
int32_t ShrinkReturnCandidates(InductionContext& context);
int32_t ShrinkJumpCandidates(InductionContext& context);
int32_t ExpandOneByteInstructions(InductionContext& context);
