#pragma once

// Anchors opcode classes in three tiers: calls, returns and confirmed lengths
// from strong evidence; then compares, jumps and families of similar opcodes
// from their context; then opcodes that look like fill or data are eliminated.

#include "context/context.h"

void Tier1Anchors(InductionContext& context);
void Tier2Context(InductionContext& context);
void Tier3Elimination(InductionContext& context);
