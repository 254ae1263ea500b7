#include "induction/isa_priors.h"

#include <gtest/gtest.h>

#include "../architecture/table_fixture.h"

namespace {

// A table of `count` records: `branches` conditional branches, `calls` calls,
// the rest data processing, all at confidence 0.2.
void FillTable(InductionContext& context, int32_t count, int32_t branches, int32_t calls) {
  for (int32_t i = 0; i < count; ++i) {
    const int32_t category = i < branches ? kCatBranch : (i < branches + calls ? kCatCall : kCatDataProcessing);
    AddOpcode(context, static_cast<uint8_t>(i), 2, category, {0.2});
  }
}

void SetModel(InductionContext& context, int32_t min_len, int32_t max_len, int32_t registers) {
  context.is_fixed_length = false;
  context.min_instr_len = min_len;
  context.max_instr_len = max_len;
  context.reg_count = registers;
}

TEST(ScoreIsaPrior, ExamplesOfTheTable) {
  auto context = CreateInductionContext();
  SetModel(*context, 1, 3, 4);
  FillTable(*context, 150, 18, 4);  // 12% branches, 2.7% calls
  EXPECT_NEAR(ScoreIsaPrior(*context, kIsaPriors[0]), 1.0, 1e-12);
  // Fixed-length profile: encoding, length and class shares miss; 4 registers
  // are half of 8; 150 / 80 opcodes is within range.
  EXPECT_NEAR(ScoreIsaPrior(*context, kIsaPriors[2]), 0.1 + 0.2 + 0.1 + 0.1, 1e-12);

  auto bare = CreateInductionContext();
  SetModel(*bare, 1, 3, 0);
  EXPECT_NEAR(ScoreIsaPrior(*bare, kIsaPriors[4]), 0.2 + 0.1, 1e-12);  // PIC: lengths within 1 of 1..2
  EXPECT_NEAR(ScoreIsaPrior(*bare, kIsaPriors[0]), 0.2 + 0.2, 1e-12);
  bare->is_fixed_length = true;
  EXPECT_NEAR(ScoreIsaPrior(*bare, kIsaPriors[0]), 0.2, 1e-12);
}

TEST(InjectIsaPriors, AScoreOfExactlyPointFourChangesNothing) {
  auto context = CreateInductionContext();
  SetModel(*context, 1, 3, 0);  // best: 6502 with 0.2 + 0.2
  context->overall_confidence = 0.1;
  ASSERT_TRUE(InjectIsaPriors(*context));
  EXPECT_EQ(context->reg_count, 0);
  EXPECT_DOUBLE_EQ(context->overall_confidence, 0.1);
}

TEST(InjectIsaPriors, TheEarlierOfEqualProfilesIsUsed) {
  // 70 opcodes, 4 registers, 14% branches, 4% calls: 6502 and x86-16 both
  // score 1.0; only 6502 (typical 151) finds the table small (70 < 75).
  auto context = CreateInductionContext();
  SetModel(*context, 1, 3, 4);
  FillTable(*context, 70, 10, 3);
  const double s = ScoreIsaPrior(*context, kIsaPriors[0]);
  ASSERT_EQ(s, ScoreIsaPrior(*context, kIsaPriors[1]));
  ASSERT_TRUE(InjectIsaPriors(*context));
  EXPECT_DOUBLE_EQ(context->opcodes[0].confidence, 0.2 + 0.05 * s);
}

TEST(InjectIsaPriors, LiftsAndRegisterCount) {
  // Z80-like model: lengths 1 to 4, 8 registers, 14% branches, no calls.
  for (int32_t count : {99, 100}) {
    SCOPED_TRACE(count);
    auto context = CreateInductionContext();
    SetModel(*context, 1, 4, 8);
    FillTable(*context, count, 14, 0);
    context->opcodes[20].confidence = 0.4;
    context->overall_confidence = 0.25;
    const double s = ScoreIsaPrior(*context, kIsaPriors[5]);
    ASSERT_NEAR(s, 1.0, 1e-12);
    ASSERT_TRUE(InjectIsaPriors(*context));
    EXPECT_DOUBLE_EQ(context->overall_confidence, 0.25 + 0.08 * s);
    EXPECT_DOUBLE_EQ(context->opcodes[0].confidence, count == 99 ? 0.2 + 0.05 * s : 0.2);
    EXPECT_DOUBLE_EQ(context->opcodes[20].confidence, 0.4);
    EXPECT_EQ(context->reg_count, 8);
    ASSERT_TRUE(InjectIsaPriors(*context));  // 0.33 is no longer raised
    EXPECT_DOUBLE_EQ(context->overall_confidence, 0.25 + 0.08 * s);
  }

  auto context = CreateInductionContext();
  SetModel(*context, 1, 4, 0);
  FillTable(*context, 120, 17, 0);
  ASSERT_TRUE(InjectIsaPriors(*context));
  EXPECT_EQ(context->reg_count, (7 + 16) / 2);
}

}  // namespace
