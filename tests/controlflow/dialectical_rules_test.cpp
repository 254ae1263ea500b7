/*
 * Checks the rule pass that lowers doubtful jump, return and call records and boosts families of
 * alike opcodes. Each test builds a table and a payload with FlowFixture, runs
 * ApplyDialecticalRules once and reads the outcome through the pointers Add returned, so records
 * must stay in place while later ones are added. Where the counts matter, the printed summary line
 * is compared whole.
 */
#include "controlflow/dialectical_rules.h"

#include "flow_fixture.h"

namespace {

TEST(DialecticalRulesTests, JumpClustersTurnToData) {
  struct Case {
    int32_t length;
    int32_t repeats;  // back-to-back instances at the jump's own stride
    double confidence;
    int32_t category;
    const char* mnemonic;
    double expected_confidence;
    int32_t clusters;
  };
  const Case cases[] = {
      {1, 0, 0.6, kCatControl, "NOP", 0.3, 0},       // one-byte jump: halved, samples aside
      {2, 2, 0.6, kCatJump, "op", 0.6, 0},           // a pair is no cluster
      {2, 3, 0.9, kCatJump, "op", 0.4, 1},           // loses 0.5, stays a jump
      {2, 3, 0.6, kCatMemory, "DATA", 0.2, 1},       // falls below 0.15
      {2, 4, 0.9, kCatMemory, "DATA", 0.15, 1},      // four in a row: data at once
  };
  for (const Case& c : cases) {
    FlowFixture f;
    OpcodeInfo* jump = f.Add(0x30, c.length, kCatJump, {c.confidence, 10}, {{kOperandAddress, 8}});
    std::vector<uint8_t> payload(512, 0x00);
    // Starts are two bytes apart, the length of the two-byte jump, so the instances touch: three
    // of them fill offsets 100 to 105. At 0.6 the loss of 0.5 leaves 0.1, and the record turns to
    // data at 0.2.
    for (int k = 0; k < c.repeats; ++k) FlowFixture::Put(payload, 100 + 2 * k, {0x30, 0x01});
    f.AddSample(payload);
    const std::string out = Captured([&] { ApplyDialecticalRules(*f.context); });
    EXPECT_EQ(jump->category, c.category) << c.repeats;
    EXPECT_STREQ(jump->mnemonic, c.mnemonic) << c.repeats;
    EXPECT_NEAR(jump->confidence, c.expected_confidence, 1e-12) << c.repeats;
    EXPECT_EQ(out, "  Dialectical rules applied: " + std::to_string(c.clusters) +
                       " JMP clusters penalized, 0 opcode families detected\n");
  }
}

TEST(DialecticalRulesTests, OneReturnIsKept) {
  FlowFixture f;
  // W30 = 1000: shares 0.001 (no bonus), 0.01 (+0.3), 0.05 (+0.15).
  OpcodeInfo* rare = f.Add(0x00, 1, kCatReturn, {0.5, 1});
  OpcodeInfo* kept = f.Add(0x0F, 1, kCatReturn, {0.3, 10});
  OpcodeInfo* frequent = f.Add(0xF0, 1, kCatReturn, {0.35, 50});
  f.AddSample(std::vector<uint8_t>(1000, 0xAA));
  Captured([&] { ApplyDialecticalRules(*f.context); });
  // With their bonuses the three rank 0.5, 0.6 and 0.5, so the lowest stored confidence wins. The
  // bonus serves the ranking only, hence 0.3 stays. Each loser drops by 0.15; the one left at 0.2
  // becomes a NOP, the one at 0.35 remains a return.
  EXPECT_EQ(kept->category, kCatReturn);
  EXPECT_DOUBLE_EQ(kept->confidence, 0.3);
  EXPECT_EQ(rare->category, kCatReturn);
  EXPECT_NEAR(rare->confidence, 0.35, 1e-12);
  EXPECT_STREQ(frequent->mnemonic, "NOP");
  EXPECT_NEAR(frequent->confidence, 0.2, 1e-12);
}

TEST(DialecticalRulesTests, FamiliesAreCountedAndBoosted) {
  FlowFixture f;
  // Four alike records within two bits of 0x40: boosted.
  OpcodeInfo* a = f.Add(0x40, 2, kCatDataProcessing, {0.8});
  f.Add(0x41, 2, kCatDataProcessing, {0.8});
  f.Add(0x42, 2, kCatDataProcessing, {0.8});
  OpcodeInfo* weak = f.Add(0x43, 2, kCatDataProcessing, {0.2});
  // Three records of length 3: counted, not boosted.
  OpcodeInfo* small = f.Add(0x80, 3, kCatLoadStore, {0.4});
  f.Add(0x81, 3, kCatLoadStore, {0.4});
  f.Add(0x82, 3, kCatLoadStore, {0.4});
  f.AddSample(std::vector<uint8_t>(512, 0xFF));
  const std::string out = Captured([&] { ApplyDialecticalRules(*f.context); });
  EXPECT_EQ(out, "  Dialectical rules applied: 0 JMP clusters penalized, 2 opcode families detected\n");
  // a = (80 + 80 + 80 + 20) / 400 = 0.65
  EXPECT_NEAR(a->confidence, 0.85, 1e-12);
  // The weak record is first lifted from 0.2 to 0.7 of the family mean, 0.455, and then gets the
  // same 0.05 boost, ending at 0.505.
  EXPECT_NEAR(weak->confidence, 0.7 * 0.65 + 0.05, 1e-12);
  EXPECT_DOUBLE_EQ(small->confidence, 0.4);
}

TEST(DialecticalRulesTests, CallsWithoutContextLoseConfidence) {
  FlowFixture f;
  OpcodeInfo* call = f.Add(0x20, 3, kCatCall, {0.4, 20}, {{kOperandAddress, 16}});
  std::vector<uint8_t> payload(1024, 0xFF);
  // The calls lie 40 bytes apart among 0xFF bytes, which have no record, and the table holds no
  // return, so nothing around a call or its target supports it.
  for (int k = 0; k < 12; ++k) FlowFixture::Put(payload, 40 + 40 * k, {0x20, 0x00, 0x01});
  f.AddSample(payload);
  Captured([&] { ApplyDialecticalRules(*f.context); });
  EXPECT_EQ(call->category, kCatMemory);
  EXPECT_STREQ(call->mnemonic, "MEM");
  EXPECT_NEAR(call->confidence, 0.2, 1e-12);
}

}  // namespace
