#include "controlflow/control_flow_phase.h"

#include <cstdio>

#include "controlflow/control_flow.h"
#include "controlflow/dialectical_rules.h"
#include "controlflow/tiered_anchors.h"
#include "structure/block_graph.h"
#include "structure/cfg_score.h"
#include "structure/function_detection.h"
#include "structure/function_length.h"

namespace {

void StoreCfgScore(InductionContext& context) { context.cfg_score = ComputeCfgScore(context); }

void ReportCfgScore(InductionContext& context) {
  std::printf(
      "  CFG score: %.1f%% (struct=%.1f%%, loop=%.1f%%, call=%.1f%%, data=%.1f%%, xvote=%.1f%%, branch=%.1f%%, "
      "dom=%.1f%%, fanout=%.1f%%, unrec=%.1f%%)\n",
      context.cfg_score * 100, context.cfg_structure * 100, context.cfg_loop * 100, context.cfg_call * 100,
      context.cfg_data * 100, context.cfg_xvote * 100, context.cfg_branch * 100, context.cfg_dom * 100,
      context.cfg_fanout * 100, context.cfg_unrec * 100);
}

// The classifying passes may change opcode classes and lengths, so the
// anchors are taken a second time on the table they leave.
constexpr ControlFlowStep kSteps[] = {
    {"Tier1Anchors", Tier1Anchors},
    {"Tier2Context", Tier2Context},
    {"ClassifyControlFlow", ClassifyControlFlow},
    {"ApplyDialecticalRules", ApplyDialecticalRules},
    {"Tier3Elimination", Tier3Elimination},
    {"Tier1Anchors (2)", Tier1Anchors},
    {"Tier2Context (2)", Tier2Context},
    {"ComputeCfgScore", StoreCfgScore},
    {"ComputeBlockGraphMetrics", ComputeBlockGraphMetrics},
    {"ReportCfgScore", ReportCfgScore},
    {"DetectFunctions", DetectFunctions},
    {"ConvergeFunctionLengths", ConvergeFunctionLengths},
};

}  // namespace

std::span<const ControlFlowStep> ControlFlowSteps() { return kSteps; }

void AnalyzeControlFlow(InductionContext& context) {
  for (const ControlFlowStep& step : kSteps) step.run(context);
}
