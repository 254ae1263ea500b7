/*
 * Holds the ordered table of control-flow steps and walks it, handing one shared context from step
 * to step. Steps that can alter classes or lengths carry a flag, and keeping a finished model
 * skips exactly those, which leaves scoring, graph metrics, the report and function detection. The
 * score has to be stored before it is printed, and function lengths converge only after functions
 * have been detected.
 */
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

// A step function returns nothing, so this adapter puts the value ComputeCfgScore returns into the
// context, where ReportCfgScore reads it.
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
    {"Tier1Anchors", Tier1Anchors, true},
    {"Tier2Context", Tier2Context, true},
    {"ClassifyControlFlow", ClassifyControlFlow, true},
    {"ApplyDialecticalRules", ApplyDialecticalRules, true},
    {"Tier3Elimination", Tier3Elimination, true},
    {"Tier1Anchors (2)", Tier1Anchors, true},
    {"Tier2Context (2)", Tier2Context, true},
    {"ComputeCfgScore", StoreCfgScore, false},
    {"ComputeBlockGraphMetrics", ComputeBlockGraphMetrics, false},
    {"ReportCfgScore", ReportCfgScore, false},
    {"DetectFunctions", DetectFunctions, false},
    {"ConvergeFunctionLengths", ConvergeFunctionLengths, true},
};

}  // namespace

// The span views the static table, so it stays valid for the whole program run.
std::span<const ControlFlowStep> ControlFlowSteps() { return kSteps; }

void AnalyzeControlFlow(InductionContext& context, bool keep_model) {
  for (const ControlFlowStep& step : kSteps) {
    if (keep_model && step.changes_model) {
      std::printf("  [Evidence] %s skipped: the evidence model decides classes and lengths\n", step.name);
      continue;
    }
    step.run(context);
  }
}
