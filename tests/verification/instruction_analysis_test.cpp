#include "verification/instruction_analysis.h"

#include <gtest/gtest.h>

#include "verification_fixtures.h"

namespace {

TEST(InstructionAnalysis, ShareOfWidelyUsedSlots) {
  // Slots: 0x01, 0x02, empty, 0x01 again (never credited), 0x03.
  const std::vector<std::vector<uint8_t>> payloads = {{0x01, 0x02, 0x77}, {0x01, 0x01}, {0x03}, {0x01, 0x03}};
  struct Case {
    int samples;
    double score;
  } cases[] = {
      {1, 0.0},        // fewer than 2 samples
      {3, 3.0 / 5.0},  // threshold 1: every byte that occurs anywhere
      {4, 2.0 / 5.0},  // threshold 2: 0x01 (3 samples) and 0x03 (2 samples)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    auto context = CreateInductionContext();
    AddOpcode(*context, 0x01, 1, kCatDataProcessing);
    AddOpcode(*context, 0x02, 1, kCatDataProcessing);
    context->opcode_count++;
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
  context->opcode_count = 0;
  EXPECT_DOUBLE_EQ(AnalyzeInstructions(*context), 0.0);
}

}  // namespace
