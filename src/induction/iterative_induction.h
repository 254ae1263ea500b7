#pragma once

// The iterative induction refines the opcode table in rounds: each round runs
// the scheduled refinement steps, then scores convergence from the trace
// scores, the control-flow graph score and how stable the table has stayed;
// every fifth round re-traces the samples. It stops when a round converges,
// when a round signals completion or after max_iterations rounds.

#include <cstdint>

#include "context/context.h"

// Without refine, the rounds change nothing in the opcode table: they only
// score convergence and re-trace, so a model decided beforehand stays.
void InduceIteratively(InductionContext& context, int32_t max_iterations, bool refine = true);
