/*
 * Drives a bounded loop in which each round optionally refines the model, measures convergence and
 * reports progress on the console. The steps share one context, and a single stability counter
 * lives across the rounds and goes into each convergence check. The record from that check can end
 * the loop, but only after any simulation due in the same round has run.
 */
#include "induction/iterative_induction.h"

#include <cstdio>

#include "induction/convergence_check.h"
#include "induction/induction_iteration.h"
#include "support/steady_clock.h"
#include "verification/simulation.h"

namespace {

// Every kSimulationPeriod-th iteration re-traces the samples; every
// kProgressPeriod-th prints an estimate of the time left.
constexpr int32_t kSimulationPeriod = 5;
constexpr int32_t kProgressPeriod = 10;
// Samples the simulation traces at most.
constexpr int32_t kSimulatedSamples = 10;

}  // namespace

void InduceIteratively(InductionContext& context, int32_t max_iterations, bool refine) {
  if (!refine) {
    std::printf(
        "  [Evidence] Refinement steps skipped: the evidence model decides lengths, classes and the opcode set\n");
  }

  StabilityCounter stability;
  stability.Reset(context.opcodes.size());
  const int64_t t0 = NowMs();

  int32_t i = 0;
  for (; i < max_iterations; ++i) {
    const int64_t iteration_start = NowMs();
    // The short circuit keeps the iteration from being called at all without refine. A false
    // result leaves before the convergence check, so converged_iterations is not set here.
    if (refine && !RunInductionIteration(context, static_cast<uint32_t>(i))) {
      std::printf("  [Iter %3d] Induction signaled completion\n", i);
      break;
    }
    const ConvergenceRecord record = CheckConvergence(context, stability);
    std::printf(
        "  [Iter %3d/%d] opcodes=%d, flow=%.1f%%, rule=%.1f%%, cfg=%.1f%%, stable=%d, conv=%.2f%%, iter=%.1fs, "
        "total=%.1fs\n",
        i + 1, max_iterations, context.opcodes.size(), context.flow_continuity * 100,
        context.rule_consistency * 100, context.cfg_score * 100, stability.stable_rounds, record.score * 100,
        SecondsSince(iteration_start), SecondsSince(t0));

    // The zero-based i makes this fire first at i = 5, the sixth round. The record above was taken
    // earlier and does not reflect this re-trace.
    if (i > 0 && i % kSimulationPeriod == 0) {
      std::printf("  [Iter %3d] Running simulation verification (multi-threaded, 16 workers)...\n", i);
      std::printf("  [Iter %3d] Tracing %d samples from entry points and probe points...\n", i,
                  context.sample_count < kSimulatedSamples ? context.sample_count : kSimulatedSamples);
      const int64_t simulation_start = NowMs();
      VerifyBySimulation(context);
      std::printf("  [Iter %3d] Simulation completed in %.1fs\n", i, SecondsSince(simulation_start));
    }

    if (record.converged) {
      std::printf("  Converged at iteration %d (score: %.2f%%)\n", i + 1, record.score * 100);
      context.converged_iterations = i + 1;
      break;
    }
    if (i > 0 && i % kProgressPeriod == 0) {
      // With i = 10 and 22 s elapsed, 11 rounds average 2 s; a limit of 50 leaves 39 rounds, about
      // 78 s.
      const double average = SecondsSince(t0) / (i + 1);
      std::printf("  [Progress] %d/%d iterations, avg %.1fs/iter, ~%.0fs remaining\n", i + 1,
                  max_iterations, average, (max_iterations - i - 1) * average);
    }
  }
  // Each break leaves i below the limit, so this holds only when the rounds ran out or the limit
  // was zero or less.
  if (i >= max_iterations) std::printf("  Max iterations reached (%d)\n", max_iterations);

  const double seconds = SecondsSince(t0);
  std::printf("  Phase 12 completed in %.1f seconds (%.1f min)\n", seconds, seconds / 60.0);
}
