#pragma once

#include "context/context.h"
#include "support/opcode_scan.h"

// Computes the six scanned CFG sub-scores into the context and returns the
// weighted total (the caller stores it as cfg_score).
double ComputeCfgScore(InductionContext& context);

// The sub-scores over the first n samples; each is 0.5 without flags or with
// n below 1 (ScoreTargetVotes: below 2). ScoreDataRefs also stores the four
// data-reference counts.
double ScoreStructure(const InductionContext& context, const KnownOpcodeFlags* known, int32_t n);
double ScoreLoops(const InductionContext& context, const KnownOpcodeFlags* known, int32_t n);
double ScoreCalls(const InductionContext& context, const KnownOpcodeFlags* known, int32_t n);
double ScoreDataRefs(InductionContext& context, const KnownOpcodeFlags* known, int32_t n);
double ScoreTargetVotes(const InductionContext& context, const KnownOpcodeFlags* known, int32_t n);
double ScoreBranches(const InductionContext& context, const KnownOpcodeFlags* known, int32_t n);

// Proportion of unconditional jumps to conditional branches in the table.
double ScoreBalance(const InductionContext& context);
