/*
 * Checks the control-flow score and the parts it is summed from, on payloads small enough to work
 * out by hand. ComputeCfgScore writes its components to the cfg_ fields of the context and returns
 * their weighted sum, while ScoreDataRefs and ScoreBalance are also called directly. The totals
 * are spelled out in the order structure, loop, call, data, vote, branch, balance, with weights
 * that add up to 1, so a changed weight must be changed in both totals.
 */
#include "structure/cfg_score.h"

#include "../controlflow/flow_fixture.h"

namespace {

TEST(CfgScoreTests, NothingToScoreLeavesComponents) {
  FlowFixture f;
  // A value that is neither 0 nor the neutral 0.5 shows that the early return leaves the field
  // alone instead of resetting it.
  f.context->cfg_loop = 0.25;
  EXPECT_EQ(ComputeCfgScore(*f.context), 0.0);  // no opcodes, no samples
  f.Add(0x00, 1, kCatControl);
  EXPECT_EQ(ComputeCfgScore(*f.context), 0.0);  // no samples
  EXPECT_EQ(f.context->cfg_loop, 0.25);
}

TEST(CfgScoreTests, AllShortSamplesGiveNeutralValues) {
  FlowFixture f;
  f.Add(0x10, 3, kCatCall, {0.5, 0}, {{kOperandAddress, 16}});
  f.Add(0x20, 1, kCatReturn);
  f.Add(0x30, 2, kCatBranch, {0.5, 0}, {{kOperandRelative, 8}});
  // A sample of 255 bytes still counts as short, so the components that need payload bytes stay at
  // 0.5. The call and branch components move all the same, because they can be worked out from the
  // opcode table.
  f.AddSample(std::vector<uint8_t>(255, 0x10));
  f.AddSample(std::vector<uint8_t>(100, 0x30));
  const double total = ComputeCfgScore(*f.context);
  EXPECT_EQ(f.context->cfg_structure, 0.5);
  EXPECT_EQ(f.context->cfg_loop, 0.5);
  EXPECT_EQ(f.context->cfg_data, 0.5);
  EXPECT_EQ(f.context->cfg_xvote, 0.5);
  EXPECT_DOUBLE_EQ(f.context->cfg_call, 0.3 + 0.4 * 1.0);    // one return per call
  EXPECT_DOUBLE_EQ(f.context->cfg_branch, 0.3 + 0.4 * 1.0);  // 3 x 1 branch / 3 transfers
  // balance: one branch, no jumps: 1.0
  EXPECT_DOUBLE_EQ(total, 0.13 * 0.5 + 0.18 * 0.5 + 0.18 * 0.7 + 0.10 * 0.5 + 0.10 * 0.5 + 0.18 * 0.7 + 0.13);
}

// 512 bytes: a one-byte opcode 0x00 everywhere, an 0x11 at 96, and two
// branches 0x70 with absolute 8-bit targets: 100 -> 96 (4 back, not a loop)
// and 300 -> 32 (a loop landing on code).
std::vector<uint8_t> LoopPayload() {
  std::vector<uint8_t> payload(512, 0x00);
  // Gives the target of the first branch a byte that differs from the filler, so the two branch
  // targets hold different opcodes.
  payload[96] = 0x11;
  FlowFixture::Put(payload, 100, {0x70, 0x60});
  FlowFixture::Put(payload, 300, {0x70, 0x20});
  return payload;
}

TEST(CfgScoreTests, SubScoresOnHandWorkedSamples) {
  // Doubling the sample doubles transfers and bytes alike, so the rates stay equal: 4 transfers in
  // 1024 bytes is the same as 2 in 512. The vote between samples is the one component that
  // changes.
  for (int samples : {1, 2}) {
    FlowFixture f;
    f.Add(0x00, 1, kCatControl);
    f.Add(0x11, 1, kCatDataProcessing);
    f.Add(0x70, 2, kCatBranch, {0.5, 0}, {{kOperandAddress, 8}});
    for (int k = 0; k < samples; ++k) f.AddSample(LoopPayload());
    const double total = ComputeCfgScore(*f.context);
    EXPECT_DOUBLE_EQ(f.context->cfg_structure, 0.7);  // 2 transfers per 512 bytes = 4 per 1024
    EXPECT_DOUBLE_EQ(f.context->cfg_loop, 0.75);      // 1.5 x 1 landed / 2 backward
    EXPECT_DOUBLE_EQ(f.context->cfg_call, 0.5);
    EXPECT_DOUBLE_EQ(f.context->cfg_data, 0.5);
    EXPECT_DOUBLE_EQ(f.context->cfg_branch, 1.0);
    // One sample: no vote. Two: targets 0x11 then 0x00 disagree: 0.
    const double xvote = samples == 1 ? 0.5 : 0.0;
    EXPECT_DOUBLE_EQ(f.context->cfg_xvote, xvote);
    EXPECT_DOUBLE_EQ(total, 0.13 * 0.7 + 0.18 * 0.75 + 0.18 * 0.5 + 0.10 * 0.5 + 0.10 * xvote + 0.18 * 1.0 + 0.13);
  }
}

TEST(CfgScoreTests, DataReferencesAreJudged) {
  FlowFixture f;
  // This is the only opcode in the table, so the zero filler adds no references and the total
  // stays at the four loads placed below.
  f.Add(0x80, 3, kCatLoadStore, {0.5, 0}, {{kOperandAddress, 16}});
  // The size reaches past 0x4000, so the target of the third load still lies inside the payload.
  std::vector<uint8_t> payload(0x4100, 0x00);
  FlowFixture::Put(payload, 0, {0x80, 0x00, 0x01});  // text "HELLO"
  FlowFixture::Put(payload, 3, {0x80, 0x00, 0x02});  // zeros
  FlowFixture::Put(payload, 6, {0x80, 0x00, 0x40});  // APU register, zeros
  // The operand is stored low byte first, giving 0x0308: eight bytes behind the two non-zero bytes
  // at 0x300.
  FlowFixture::Put(payload, 9, {0x80, 0x08, 0x03});  // pattern row, zeros at the target
  FlowFixture::Put(payload, 0x100, {'H', 'E', 'L', 'L', 'O'});
  FlowFixture::Put(payload, 0x300, {0x01, 0x02});
  f.AddSample(payload);
  const KnownOpcodeFlags known = BuildKnownOpcodeFlags(*f.context);
  EXPECT_DOUBLE_EQ(ScoreDataRefs(*f.context, &known, 1), 0.25);
  EXPECT_EQ(f.context->data_ref_total, 4);
  EXPECT_EQ(f.context->data_ref_strings, 1);
  EXPECT_EQ(f.context->data_ref_apu, 1);
  EXPECT_EQ(f.context->data_ref_pattern, 2);
  EXPECT_EQ(ScoreDataRefs(*f.context, nullptr, 1), 0.5);
}

TEST(CfgScoreTests, BalanceOfJumpsAndBranches) {
  struct Case {
    // The first two are numbers of opcodes in the table, the other two are how often those opcodes
    // occur.
    int32_t jumps, branches, jump_occ, branch_occ;
    double balance;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 1.0},
      {3, 0, 10, 0, 0.55},                        // 1 - 0.3 - 0.15
      {1, 0, 10, 0, 1.0 - 0.1 - 0.15},
      {1, 1, 10, 90, 1.0},                        // 1.1 + 0.1, clamped
      {1, 1, 80, 20, 0.9},                        // 1.1 - 0.2
      {3, 1, 0, 0, 1.0 - 0.25 * (2.0 / 3.0)},
  };
  for (const Case& c : cases) {
    FlowFixture f;
    int byte = 0;
    // The first opcode of a kind carries all its occurrences, so the sum over the table equals the
    // number in the case. The running byte gives each record its own pattern.
    for (int k = 0; k < c.jumps; ++k) f.Add(static_cast<uint8_t>(byte++), 3, kCatJump, {0.5, k == 0 ? c.jump_occ : 0});
    for (int k = 0; k < c.branches; ++k)
      f.Add(static_cast<uint8_t>(byte++), 2, kCatBranch, {0.5, k == 0 ? c.branch_occ : 0});
    EXPECT_NEAR(ScoreBalance(*f.context), c.balance, 1e-12) << c.jumps << " " << c.branches;
  }
}

}  // namespace
