#pragma once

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

// Combines the verification scores with the stability of the opcode table;
// updates the runner's stable_rounds and prev_opcode_count.
ConvergenceRecord CheckConvergence(PipelineRunner& runner);
