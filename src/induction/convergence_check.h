#pragma once

// The convergence test of the iterative induction: one score from the
// verification scores, the control-flow graph score and how stable the
// opcode table's size has been.

#include "context/context.h"

struct ConvergenceRecord {
  double flow = 0.0;
  double rule = 0.0;
  double cfg = 0.0;
  double count_signal = 0.0;
  double stability_signal = 0.0;
  double score = 0.0;
  bool converged = false;
};

// Scores the context's current state and records the opcode count in
// `stability`; converged once the score reaches 60% or the count has held
// for 10 rounds.
ConvergenceRecord CheckConvergence(const InductionContext& context, StabilityCounter& stability);
