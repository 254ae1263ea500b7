#include "induction/convergence_check.h"

namespace {

// Weights of the convergence score; the control-flow graph score dominates.
constexpr double kFlowWeight = 0.1;
constexpr double kCountWeight = 0.05;
constexpr double kRuleWeight = 0.08;
constexpr double kStabilityWeight = 0.07;
constexpr double kCfgWeight = 0.7;

// A table of this many opcodes counts as a full-sized instruction set.
constexpr int32_t kFullTableSize = 11;
// The score, or the number of rounds with an unchanged table, that ends the induction.
constexpr double kConvergedScore = 0.6;
constexpr int32_t kConvergedStableRounds = 10;

}  // namespace

ConvergenceRecord CheckConvergence(const InductionContext& context, StabilityCounter& stability) {
  ConvergenceRecord record;
  const int32_t count = context.opcodes.size();
  const bool unchanged = stability.Observe(count);

  record.flow = context.flow_continuity;
  record.rule = context.rule_consistency;
  record.cfg = context.cfg_score;
  record.count_signal = count >= kFullTableSize ? 0.5 : (count >= 1 ? 0.1 : 0.0);
  record.stability_signal = unchanged ? 0.5 : 0.0;
  record.score = kFlowWeight * record.flow + kCountWeight * record.count_signal + kRuleWeight * record.rule +
                 kStabilityWeight * record.stability_signal + kCfgWeight * record.cfg;
  record.converged = record.score >= kConvergedScore || stability.stable_rounds >= kConvergedStableRounds;
  return record;
}
