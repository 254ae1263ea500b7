#include "verification/instruction_analysis.h"

#include <gtest/gtest.h>

#include "verification_fixtures.h"

namespace {

TEST(InstructionAnalysis, ShareOfWidelyUsedOpcodes) {
  // Entries: 0x01, 0x02, 0x01 again (never credited: bytes decode as the
  // first entry), 0x03.
  const std::vector<std::vector<uint8_t>> payloads = {{0x01, 0x02, 0x77}, {0x01, 0x01}, {0x03}, {0x01, 0x03}};
  struct Case {
    int samples;
    double score;
  } cases[] = {
      {1, 0.0},        // fewer than 2 samples
      {3, 3.0 / 4.0},  // threshold 1: every byte that occurs anywhere
      {4, 2.0 / 4.0},  // threshold 2: 0x01 (3 samples) and 0x03 (2 samples)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    auto context = CreateInductionContext();
    AddOpcode(*context, 0x01, 1, kCatDataProcessing);
    AddOpcode(*context, 0x02, 1, kCatDataProcessing);
    AddOpcode(*context, 0x01, 2, kCatDataProcessing);
    AddOpcode(*context, 0x03, 1, kCatDataProcessing);
    for (int s = 0; s < c.samples; ++s) AddSample(*context, payloads[s]);
    EXPECT_DOUBLE_EQ(AnalyzeInstructions(*context), c.score);
  }
}

TEST(InstructionAnalysis, EveryOpcodeEverywhereScoresOne) {
  auto context = CreateInductionContext();
  AddOpcode(*context, 0x10, 1, kCatDataProcessing);
  AddOpcode(*context, 0x20, 1, kCatDataProcessing);
  AddSample(*context, {0x10, 0x20});
  AddSample(*context, {0x20, 0x10, 0x10});
  EXPECT_DOUBLE_EQ(AnalyzeInstructions(*context), 1.0);
  context->opcodes.Clear();
  EXPECT_DOUBLE_EQ(AnalyzeInstructions(*context), 0.0);
}

// The usage score moves every opcode's confidence: above 0.7 up by 0.05
// (capped at 1), below 0.3 down to 90%, in between not at all.
TEST(InstructionAnalysis, UsageScoreAdjustsEveryConfidence) {
  struct Case {
    const char* name;
    int widely_used;  // of 10 opcodes, how many occur in both samples
    int samples;
    double low_after;   // the opcode starting at 0.5
    double high_after;  // the opcode starting at 0.98
  } cases[] = {
      {"score 0.8 raises", 8, 2, 0.55, 1.0},
      {"score 0.7 keeps", 7, 2, 0.5, 0.98},
      {"score 0.3 keeps", 3, 2, 0.5, 0.98},
      {"score 0.2 damps", 2, 2, 0.45, 0.98 * 0.9},
      {"one sample keeps", 10, 1, 0.5, 0.98},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = CreateInductionContext();
    std::vector<uint8_t> both;
    for (int i = 0; i < 10; ++i) {
      AddOpcode(*context, static_cast<uint8_t>(i + 1), 1, kCatDataProcessing, {i == 9 ? 0.98 : 0.5});
      if (i < c.widely_used) both.push_back(static_cast<uint8_t>(i + 1));
    }
    for (int s = 0; s < c.samples; ++s) AddSample(*context, both.empty() ? std::vector<uint8_t>{0xFF} : both);
    EXPECT_TRUE(AnalyzeInstructionUsage(*context));
    EXPECT_NEAR(context->opcodes[0].confidence, c.low_after, 1e-12);
    EXPECT_NEAR(context->opcodes[9].confidence, c.high_after, 1e-12);
  }

  auto empty = CreateInductionContext();
  AddSample(*empty, {0x01});
  AddSample(*empty, {0x01});
  EXPECT_FALSE(AnalyzeInstructionUsage(*empty));
}

}  // namespace
