/*
 * Checks how function lengths are scored and how a poor distribution is repaired by changing the
 * opcode table. The score and the Shrink functions are first tested alone on function ranges
 * written straight into the context. One test then runs the whole path: DetectFunctions fills the
 * ranges, and ConvergeFunctionLengths scores them, widens filler, demotes doubtful returns,
 * detects again and scores the result.
 */
#include "structure/function_length.h"

#include "structure/function_detection.h"

#include "../controlflow/flow_fixture.h"

namespace {

// Writes the ranges directly, without any detection. Ends are exclusive and a gap of 16 bytes
// keeps neighbours apart: sizes 252, 24 and 24 give 0 to 252, 268 to 292 and 308 to 332.
void SetFunctions(InductionContext& context, std::initializer_list<uint32_t> sizes) {
  context.function_count = 0;
  uint32_t start = 0;
  for (uint32_t size : sizes) {
    context.func_start[context.function_count] = start;
    context.func_end[context.function_count] = start + size;
    ++context.function_count;
    start += size + 16;
  }
}

TEST(FunctionLengthTests, ScoreTable) {
  struct Case {
    std::initializer_list<uint32_t> sizes;
    // Written as the sum of its parts, so a failing row shows which part to look at. The row with
    // sizes 252, 24 and 24 reaches the full 1.0.
    double score;
  };
  const Case cases[] = {
      {{}, 0.0},
      {{252, 24, 24}, 0.35 + 0.2 + 0.25 + 0.2},        // mean 100, a third long, none short
      {{2000}, 0.0 + 0.2 + 0.25 + 0.2},                // mean above 1024: no band
      {{12}, (12 - 8) / 96.0 + 0.05 + 0.05},           // short everywhere
      {{20}, 0.15 + (20 - 16) / 160.0 + 0.05 + 0.05},  // longest from 16 to 31
      {{40, 40, 10, 10}, 0.15 + 0.1 + 0.0 + 0.1},      // mean 25, half short
  };
  for (const Case& c : cases) {
    FlowFixture f;
    SetFunctions(*f.context, c.sizes);
    EXPECT_NEAR(FunctionLengthScore(*f.context), c.score, 1e-12) << c.sizes.size();
  }
}

TEST(FunctionLengthTests, SurplusJumpsAreDemotedLeastConfidentKept) {
  FlowFixture f;
  // The pointers are used after further calls of Add, so the table must not move its records when
  // it grows.
  OpcodeInfo* sure = f.Add(0x01, 3, kCatJump, {0.9, 0}, {{kOperandAddress, 16}});
  OpcodeInfo* doubtful = f.Add(0x02, 3, kCatJump, {0.6, 0}, {{kOperandAddress, 16}});
  OpcodeInfo* kept = f.Add(0x04, 1, kCatJump, {0.5});
  // One of the three is demoted, the one in the middle by confidence. It becomes MEM and its
  // confidence is multiplied by 0.8: 0.6 turns into 0.48.
  EXPECT_EQ(ShrinkJumpCandidates(*f.context), 1);
  EXPECT_EQ(kept->category, kCatJump);
  EXPECT_EQ(sure->category, kCatJump);
  EXPECT_STREQ(doubtful->mnemonic, "MEM");
  EXPECT_NEAR(doubtful->confidence, 0.48, 1e-12);
}

TEST(FunctionLengthTests, ReturnsKeptByMeanFunctionSize) {
  struct Case {
    std::initializer_list<uint32_t> sizes;
    int32_t demoted;
  };
  // A mean of 11 bytes demotes both returns, and so does an empty function table. A mean of 22
  // keeps the more confident one and demotes the other, whose confidence falls from 0.5 to 0.4.
  for (const Case c : {Case{{10, 12}, 2}, Case{{20, 24}, 1}, Case{{}, 2}}) {
    FlowFixture f;
    f.Add(0xC0, 1, kCatReturn, {0.8, 10});
    f.Add(0xC1, 1, kCatReturn, {0.5, 10});
    f.AddSample(std::vector<uint8_t>(1000, 0x00));
    SetFunctions(*f.context, c.sizes);
    EXPECT_EQ(ShrinkReturnCandidates(*f.context), c.demoted);
    if (c.demoted == 1) {
      EXPECT_EQ(f.context->opcodes.ForByte(0xC0)->category, kCatReturn);
      EXPECT_STREQ(f.context->opcodes.ForByte(0xC1)->mnemonic, "NOP");
      EXPECT_NEAR(f.context->opcodes.ForByte(0xC1)->confidence, 0.4, 1e-12);
    }
  }
}

// Calls in the first sample; the bonus of 0.2 comes when a call target
// decodes forward to the return byte before an unknown byte. Sample of 1000
// bytes without functions: rate 10/1000 gives 0.3, confidence 0.8 gives 0.25.
TEST(FunctionLengthTests, ReturnReachedFromACallTarget) {
  struct Case {
    std::vector<uint16_t> targets;
    double score;
  };
  const Case cases[] = {
      {{0x200, 0x200}, 0.55},         // the walk from 0x200 meets an unknown byte
      {{0x200, 0x200, 0x300}, 0.75},  // 0x300 runs into the return
      {{0x3F0, 0x300}, 0.75},         // 0x3F0 lies past the payload
      {{}, 0.55},
  };
  for (const Case& c : cases) {
    FlowFixture f;
    f.Add(0x00, 1, kCatControl);
    OpcodeInfo* ret = f.Add(0xC0, 1, kCatReturn, {0.8, 10});
    f.Add(0xE0, 3, kCatCall, {0.5, 0}, {{kOperandAddress, 16}});
    std::vector<uint8_t> payload(1000, 0x00);
    size_t at = 0x10;
    for (uint16_t t : c.targets) {
      FlowFixture::Put(payload, at, {0xE0, static_cast<uint8_t>(t & 0xFF), static_cast<uint8_t>(t >> 8)});
      at += 3;
    }
    // Stops the walk from 0x200 after four filler bytes. The walk from 0x300 passes sixteen and
    // then meets the return.
    payload[0x204] = 0xAA;
    payload[0x310] = 0xC0;
    f.AddSample(payload);
    EXPECT_NEAR(RetCandidateScore(*f.context, ret), c.score, 1e-12) << c.targets.size();
  }
}

// Five calls to 0x100; a stray return byte 0xC1 at 0x119 cuts the function
// after 26 bytes; the real return 0xC0 sits at 0x1C8.
TEST(FunctionLengthTests, OneRoundDemotesStrayReturnAndWidensFiller) {
  FlowFixture f;
  OpcodeInfo* filler = f.Add(0x00, 1, kCatControl, {0.5, 0});
  OpcodeInfo* ret = f.Add(0xC0, 1, kCatReturn, {0.8, 10});
  OpcodeInfo* stray = f.Add(0xC1, 1, kCatReturn, {0.5, 1});
  f.Add(0xE0, 3, kCatCall, {0.5, 0}, {{kOperandAddress, 16}});
  std::vector<uint8_t> payload(1024, 0x00);
  for (int k = 0; k < 5; ++k) FlowFixture::Put(payload, 0x10 + 3 * k, {0xE0, 0x00, 0x01});
  payload[0x119] = 0xC1;
  // Lies 200 bytes behind the start, an even distance, so filler widened to two bytes still lands
  // on it. The stray byte at the odd distance 25 is then stepped over as an operand. The function
  // ends at 0x1C9, which gives the 201 bytes in the expected output.
  payload[0x1C8] = 0xC0;
  FlowFixture::Put(payload, payload.size() - 4, {0xFF, 0xFF});
  f.AddSample(payload);
  // Must come before the convergence, whose first line scores the ranges already in the context.
  Captured([&] { DetectFunctions(*f.context); });
  ASSERT_EQ(f.context->func_end[0], 0x11Au);

  const std::string out = Captured([&] { ConvergeFunctionLengths(*f.context); });
  const char* expected_tail =
      "  [Round 0] Expanded 1 1-byte instructions to 2-byte\n"
      "  [Round 0] Shrunk 1 RET, 0 JMP candidates\n"
      "  Detected 1 functions (main at 0x0100) via multi-strategy\n"
      "  [Round 0] New score: 1.00 (funcs=1, avg=201B, max=201B)\n"
      "  [Round 0] Func length distribution converged!\n";
  // Searching backwards from position 0 matches at the very start or not at all, so this line has
  // to be printed first. The tail may follow after other output, but its own lines must be
  // adjacent.
  EXPECT_EQ(out.rfind("  Func length distribution: score=0.46 avg=26B max=26B count=1\n", 0), 0u) << out;
  EXPECT_NE(out.find(expected_tail), std::string::npos) << out;
  EXPECT_EQ(ret->category, kCatReturn);
  EXPECT_STREQ(stray->mnemonic, "NOP");
  EXPECT_EQ(filler->length, 2);
  EXPECT_STREQ(filler->mnemonic, "LD");
  EXPECT_EQ(filler->category, kCatLoadStore);
  EXPECT_STREQ(filler->operands[0].name, "op8");
}

TEST(FunctionLengthTests, GoodDistributionNeedsNoRounds) {
  FlowFixture f;
  // The sizes add up to 300 over three functions, a mean of 100. No opcodes or samples are needed,
  // because a good score ends the work before the first round.
  SetFunctions(*f.context, {252, 24, 24});
  EXPECT_EQ(Captured([&] { ConvergeFunctionLengths(*f.context); }),
            "  Func length distribution: score=1.00 avg=100B max=252B count=3\n"
            "  Func length distribution OK, no convergence needed.\n");
}

}  // namespace
