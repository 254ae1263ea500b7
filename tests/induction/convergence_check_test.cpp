/*
 * Checks the score and verdict of CheckConvergence on small tables. The StabilityCounter passed in
 * carries state from call to call: an unchanged opcode count adds a stable round, and a changed
 * one clears them. The order of the checks within a test therefore matters.
 */
#include "induction/convergence_check.h"

#include <gtest/gtest.h>

#include "../architecture/table_fixture.h"

namespace {

TEST(CheckConvergence, ScoreAndCounters) {
  auto context = CreateInductionContext();
  for (int i = 0; i < 11; ++i) AddOpcode(*context, static_cast<uint8_t>(i));
  context->cfg_score = 0.5;
  StabilityCounter stability;
  stability.Reset(context->opcodes.size());

  // The score stays at 0.41 throughout, so it is the tenth stable round that flips the verdict.
  for (int check = 1; check <= 10; ++check) {
    const ConvergenceRecord record = CheckConvergence(*context, stability);
    EXPECT_NEAR(record.score, 0.05 * 0.5 + 0.07 * 0.5 + 0.7 * 0.5, 1e-12);
    EXPECT_EQ(stability.stable_rounds, check);
    EXPECT_EQ(record.converged, check == 10);
  }

  // Flow and rule weigh in; a high CFG score converges at once.
  context->flow_continuity = 0.5;
  context->rule_consistency = 0.25;
  context->cfg_score = 0.8;
  stability.stable_rounds = 0;
  const ConvergenceRecord record = CheckConvergence(*context, stability);
  EXPECT_DOUBLE_EQ(record.flow, 0.5);
  EXPECT_DOUBLE_EQ(record.rule, 0.25);
  EXPECT_DOUBLE_EQ(record.cfg, 0.8);
  // Weight times signal: flow 0.1 × 0.5, count 0.05 × 0.5, rule 0.08 × 0.25, stability 0.07 × 0.5
  // and CFG 0.7 × 0.8, together 0.69.
  EXPECT_NEAR(record.score, 0.05 + 0.025 + 0.02 + 0.035 + 0.56, 1e-12);
  EXPECT_TRUE(record.converged);
}

TEST(CheckConvergence, CountChangesAndSmallTables) {
  auto context = CreateInductionContext();
  for (int i = 0; i < 10; ++i) AddOpcode(*context, static_cast<uint8_t>(i));
  StabilityCounter stability;
  stability.last_count = 12;
  stability.stable_rounds = 5;

  ConvergenceRecord record = CheckConvergence(*context, stability);
  EXPECT_EQ(stability.last_count, 10);
  EXPECT_EQ(stability.stable_rounds, 0);
  EXPECT_DOUBLE_EQ(record.count_signal, 0.1);
  EXPECT_DOUBLE_EQ(record.stability_signal, 0.0);
  EXPECT_NEAR(record.score, 0.005, 1e-12);

  record = CheckConvergence(*context, stability);
  EXPECT_EQ(stability.stable_rounds, 1);
  EXPECT_DOUBLE_EQ(record.stability_signal, 0.5);

  // Emptying the table is a count change from 10 to 0, so the round just gained is lost.
  context->opcodes.Clear();
  record = CheckConvergence(*context, stability);
  EXPECT_DOUBLE_EQ(record.count_signal, 0.0);
  EXPECT_EQ(stability.last_count, 0);
  EXPECT_EQ(stability.stable_rounds, 0);
}

}  // namespace
