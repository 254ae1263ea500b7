/*
 * Checks the tiers that settle opcode classes from their surroundings: calls and returns found as
 * anchors, classes spread from family and neighbours, and leftovers marked as data or illegal.
 * Each test runs a single tier on a fresh fixture, so classes that an earlier tier could have
 * supplied are set by hand when the records are added.
 */
#include "controlflow/tiered_anchors.h"

#include "flow_fixture.h"

namespace {

TEST(TieredAnchorsTests, FamilyClassSpreadsOnlyWhenConsistent) {
  struct Case {
    int32_t second_category;
    int32_t expected_category;
    const char* mnemonic;
    const char* line;
  };
  const Case cases[] = {
      {kCatDataProcessing, kCatDataProcessing, "ALU", "  Tier-2 context: 1 family-propagated\n"},
      {kCatLoadStore, kCatUnclassified, "op", "  Tier-2 context: 0 family-propagated\n"},
  };
  for (const Case& c : cases) {
    FlowFixture f;
    f.Add(0x40, 2, kCatDataProcessing, {0.6});
    f.Add(0x41, 2, c.second_category, {0.6});
    OpcodeInfo* open = f.Add(0x42, 2, kCatUnclassified, {0.3});
    f.AddSample(std::vector<uint8_t>(64, 0xFF));
    EXPECT_EQ(Captured([&] { Tier2Context(*f.context); }), c.line);
    EXPECT_EQ(open->category, c.expected_category);
    EXPECT_STREQ(open->mnemonic, c.mnemonic);
    if (c.expected_category == kCatDataProcessing) {
      // The 0.5 is the mean of the three confidences, (0.6 + 0.6 + 0.3) / 3, so the newly classed
      // record ends at 0.35.
      EXPECT_NEAR(open->confidence, 0.7 * 0.5, 1e-12);
    }
  }
}

TEST(TieredAnchorsTests, CompareSitsBetweenArithmeticAndBranches) {
  FlowFixture f;
  f.Add(0x01, 1, kCatDataProcessing, {0.6});
  OpcodeInfo* cmp = f.Add(0x30, 2, kCatUnclassified, {0.2, 12}, {{kOperandImmediate, 8}});
  std::vector<uint8_t> payload(1024, 0xFF);
  // Each 0x30 directly follows the one arithmetic opcode, while the byte after its immediate is
  // 0xFF, which has no record. The arithmetic side alone therefore has to carry the decision.
  for (int k = 0; k < 12; ++k) FlowFixture::Put(payload, 40 + 40 * k, {0x01, 0x30, 0x05});
  f.AddSample(payload);
  Captured([&] { Tier2Context(*f.context); });
  EXPECT_EQ(cmp->category, kCatLoadStore);
  // A compare shares its category with loads and stores, so only the mnemonic tells it apart.
  EXPECT_STREQ(cmp->mnemonic, "CMP");
  EXPECT_DOUBLE_EQ(cmp->confidence, 0.45);
}

TEST(TieredAnchorsTests, CallAndReturnAnchors) {
  FlowFixture f;
  // Calls to 0x100, 0x140, ... whose targets follow a byte 0xC0; the same
  // byte also follows each call.
  f.Add(0x00, 1, kCatControl, {0.5});
  OpcodeInfo* ret = f.Add(0xC0, 1, kCatUnclassified, {0.2, 20});
  OpcodeInfo* call = f.Add(0xE0, 3, kCatUnclassified, {0.2, 10}, {{kOperandAddress, 16}});
  std::vector<uint8_t> payload(4096, 0x00);
  for (int k = 0; k < 10; ++k) {
    const int target = 0x100 + 0x40 * k;
    payload[target - 1] = 0xC0;
    // For k = 1 the bytes E0 40 01 C0 go to 0x808, and 0xC0 sits at 0x13F, just before target
    // 0x140. The last target, 0x340, lies below the calls, so neither overwrites the other.
    FlowFixture::Put(payload, 0x800 + 8 * k, {0xE0, static_cast<uint8_t>(target & 0xFF),
                                              static_cast<uint8_t>(target >> 8), 0xC0});
  }
  f.AddSample(payload);
  const std::string out = Captured([&] { Tier1Anchors(*f.context); });
  EXPECT_EQ(call->category, kCatCall);
  EXPECT_STREQ(call->mnemonic, "CALL");
  // valid (0.35) + aligned (0.25) + opcode targets (0.2); the byte before
  // each target is not yet a return when the calls are scored.
  EXPECT_NEAR(call->confidence, 0.5 + 0.4 * 0.8, 1e-12);
  EXPECT_EQ(ret->category, kCatReturn);
  // Searching backwards from position 0 makes this a starts-with test; whatever the line reports
  // after the returns is left open.
  EXPECT_EQ(out.rfind("  Tier-1 anchors: 1 CALL, 1 RET, ", 0), 0u) << out;
}

TEST(TieredAnchorsTests, EliminationByRunsFrequencyAndNeighbours) {
  struct Case {
    const char* name;
    double confidence;
    int32_t occurrences;
    bool run_of_three;
    const char* mnemonic;
    double expected_confidence;
  };
  const Case cases[] = {
      {"run of three", 0.5, 10, true, "DATA", 0.12},
      {"too frequent", 0.5, 100, false, "ILL", 0.1},
      {"too rare", 0.5, 0, false, "ILL", 0.1},
      {"no classified neighbours", 0.3, 10, false, "DATA", 0.12},
      {"confident enough", 0.4, 10, false, "op", 0.4},
  };
  for (const Case& c : cases) {
    FlowFixture f;
    // The same ten scattered instances are in the payload for every row, so the frequency rows
    // work through the count given here: 100 in 1000 bytes is too many, 0 too few. A confidence of
    // 0.5 shields from neither a run nor the frequency limits, whereas 0.4 is enough to escape the
    // neighbour rule.
    OpcodeInfo* op = f.Add(0x50, 1, kCatDataProcessing, {c.confidence, c.occurrences});
    std::vector<uint8_t> payload(1000, 0x00);
    for (int k = 0; k < 10; ++k) payload[20 + 50 * k] = 0x50;
    if (c.run_of_three) FlowFixture::Put(payload, 900, {0x50, 0x50, 0x50});
    f.AddSample(payload);
    Captured([&] { Tier3Elimination(*f.context); });
    EXPECT_STREQ(op->mnemonic, c.mnemonic) << c.name;
    EXPECT_NEAR(op->confidence, c.expected_confidence, 1e-12) << c.name;
  }
}

}  // namespace
