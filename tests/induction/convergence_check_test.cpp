#include "induction/convergence_check.h"

#include <gtest/gtest.h>

#include "../architecture/table_fixture.h"

namespace {

TEST(CheckConvergence, ScoreAndCounters) {
  auto context = CreateInductionContext();
  for (int i = 0; i < 11; ++i) AddOpcode(*context, static_cast<uint8_t>(i));
  context->cfg_score = 0.5;
  PipelineRunner runner;
  runner.context = context.get();
  runner.prev_opcode_count = context->opcode_count;

  for (int check = 1; check <= 10; ++check) {
    const ConvergenceRecord record = CheckConvergence(runner);
    EXPECT_NEAR(record.score, 0.05 * 0.5 + 0.07 * 0.5 + 0.7 * 0.5, 1e-12);
    EXPECT_EQ(runner.stable_rounds, check);
    EXPECT_EQ(record.converged, check == 10);
  }

  // Flow and rule weigh in; a high CFG score converges at once.
  context->flow_continuity = 0.5;
  context->rule_consistency = 0.25;
  context->cfg_score = 0.8;
  runner.stable_rounds = 0;
  const ConvergenceRecord record = CheckConvergence(runner);
  EXPECT_DOUBLE_EQ(record.flow, 0.5);
  EXPECT_DOUBLE_EQ(record.rule, 0.25);
  EXPECT_DOUBLE_EQ(record.cfg, 0.8);
  EXPECT_NEAR(record.score, 0.05 + 0.025 + 0.02 + 0.035 + 0.56, 1e-12);
  EXPECT_TRUE(record.converged);
}

TEST(CheckConvergence, CountChangesAndSmallTables) {
  auto context = CreateInductionContext();
  for (int i = 0; i < 12; ++i) AddOpcode(*context, static_cast<uint8_t>(i));
  context->opcodes[3].reset();  // empty slots are not counted
  context->opcodes[7].reset();
  PipelineRunner runner;
  runner.context = context.get();
  runner.prev_opcode_count = 12;
  runner.stable_rounds = 5;

  ConvergenceRecord record = CheckConvergence(runner);
  EXPECT_EQ(runner.prev_opcode_count, 10);
  EXPECT_EQ(runner.stable_rounds, 0);
  EXPECT_DOUBLE_EQ(record.count_signal, 0.1);
  EXPECT_DOUBLE_EQ(record.stability_signal, 0.0);
  EXPECT_NEAR(record.score, 0.005, 1e-12);

  record = CheckConvergence(runner);
  EXPECT_EQ(runner.stable_rounds, 1);
  EXPECT_DOUBLE_EQ(record.stability_signal, 0.5);

  context->opcode_count = 0;
  record = CheckConvergence(runner);
  EXPECT_DOUBLE_EQ(record.count_signal, 0.0);
  EXPECT_EQ(runner.prev_opcode_count, 0);

  PipelineRunner detached;
  detached.stable_rounds = 4;
  detached.prev_opcode_count = 9;
  record = CheckConvergence(detached);
  EXPECT_DOUBLE_EQ(record.score, 0.0);
  EXPECT_FALSE(record.converged);
  EXPECT_EQ(detached.stable_rounds, 4);
  EXPECT_EQ(detached.prev_opcode_count, 9);
}

}  // namespace
