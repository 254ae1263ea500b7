#include "induction/convergence_check.h"

#include <algorithm>
#include <cstdlib>

ConvergenceRecord CheckConvergence(PipelineRunner& runner) {
  ConvergenceRecord record;
  if (!runner.context) return record;
  const InductionContext& context = *runner.context;

  const int32_t size = std::min<int32_t>(context.opcode_count, static_cast<int32_t>(context.opcodes.size()));
  int32_t present = 0;
  for (int32_t i = 0; i < size; ++i) {
    if (context.opcodes[i]) ++present;
  }
  const int64_t delta = std::llabs(static_cast<int64_t>(present) - runner.prev_opcode_count);
  runner.prev_opcode_count = present;

  record.flow = context.flow_continuity;
  record.rule = context.rule_consistency;
  record.cfg = context.cfg_score;
  record.count_signal = present >= 11 ? 0.5 : (present >= 1 ? 0.1 : 0.0);
  record.stability_signal = delta == 0 ? 0.5 : 0.0;
  record.score = 0.1 * record.flow + 0.05 * record.count_signal + 0.08 * record.rule +
                 0.07 * record.stability_signal + 0.7 * record.cfg;

  runner.stable_rounds = delta == 0 ? runner.stable_rounds + 1 : 0;
  record.converged = record.score >= 0.6 || runner.stable_rounds >= 10;
  return record;
}
