#include "induction/cross_sample_boost.h"

#include <gtest/gtest.h>

#include <vector>

#include "../architecture/table_fixture.h"

namespace {

std::vector<uint8_t> Payload(size_t size, uint8_t byte, std::vector<size_t> positions) {
  std::vector<uint8_t> payload(size, 0);
  for (size_t p : positions) payload[p] = byte;
  return payload;
}

// Four samples of 1000 bytes (W50 = 4000). 0xA9 sits 10 times in each (and
// once more at the last byte, where a 2-byte instruction does not fit); 0xB5
// only in sample 0; 0xD0 twice in sample 0 and six times in sample 1.
void AddSamples(InductionContext& context) {
  for (int s = 0; s < 4; ++s) {
    std::vector<size_t> a9;
    for (size_t k = 0; k < 10; ++k) a9.push_back(50 + 90 * k);
    if (s == 3) a9.push_back(999);
    std::vector<uint8_t> payload = Payload(1000, 0xA9, a9);
    if (s == 0) {
      for (size_t p : {7, 17, 27, 37, 47}) payload[p] = 0xB5;
      payload[3] = payload[13] = 0xD0;
    }
    if (s == 1) {
      for (size_t p : {3, 13, 23, 33, 43, 53}) payload[p] = 0xD0;
    }
    AddSample(context, payload);
  }
}

TEST(BoostCrossSampleConsistency, PresenceSteadinessQuartilesAndOperands) {
  auto context = CreateInductionContext();
  AddSamples(*context);
  OpcodeInfo& even = AddOperand(AddOpcode(*context, 0xA9, 2, kCatLoadStore, {0.5, 40}), kOperandImmediate);
  OpcodeInfo& single = AddOpcode(*context, 0xB5, 1, kCatDataProcessing, {0.5, 60});
  OpcodeInfo& unclassified = AddOperand(AddOpcode(*context, 0xC6, 2, kCatUnclassified, {0.5, 30}), kOperandImmediate);
  OpcodeInfo& uneven = AddOperand(AddOpcode(*context, 0xD0, 2, kCatBranch, {0.5, 20}), kOperandRelative);
  OpcodeInfo& capped = AddOperand(AddOpcode(*context, 0xA9, 2, kCatLoadStore, {0.98, 40}), kOperandImmediate);

  BoostCrossSampleConsistency(*context);
  // Ratios 0.01, 0.015, 0.0075, 0.005, 0.01: Q1 = 0.0075, Q3 = 0.01.
  EXPECT_DOUBLE_EQ(even.confidence, 0.5 + 0.08 + 0.05 + 0.05 + 0.03);
  EXPECT_DOUBLE_EQ(single.confidence, 0.5 + 0.08 * 0.25 + 0.02);
  EXPECT_DOUBLE_EQ(unclassified.confidence, 0.5 + 0.05);
  // Rates 0.002 and 0.006: spread 0.5, steadiness 0.75.
  EXPECT_NEAR(uneven.confidence, 0.5 + 0.08 * 0.5 + 0.05 * 0.75 + 0.03, 1e-12);
  EXPECT_DOUBLE_EQ(capped.confidence, 1.0);
}

TEST(BoostCrossSampleConsistency, NeedsThreeSamples) {
  auto context = CreateInductionContext();
  AddSample(*context, Payload(100, 0xA9, {1, 2, 3}));
  AddSample(*context, Payload(100, 0xA9, {1, 2, 3}));
  OpcodeInfo& info = AddOperand(AddOpcode(*context, 0xA9, 2, kCatLoadStore, {0.5, 40}), kOperandImmediate);
  BoostCrossSampleConsistency(*context);
  EXPECT_DOUBLE_EQ(info.confidence, 0.5);
}

TEST(BoostCrossSampleConsistency, OnlyTheFirstFiftySamplesCount) {
  auto context = CreateInductionContext();
  for (int s = 0; s < 50; ++s) AddSample(*context, Payload(100, 0xA9, s < 40 ? std::vector<size_t>{10, 60} : std::vector<size_t>{}));
  for (int s = 0; s < 10; ++s) AddSample(*context, Payload(100, 0xA9, {10, 60}));
  OpcodeInfo& info = AddOpcode(*context, 0xA9, 2, kCatLoadStore, {0.5, 51});
  BoostCrossSampleConsistency(*context);
  // Present in 40 of the first 50 at an even rate; a single ratio is its own quartiles.
  EXPECT_NEAR(info.confidence, 0.5 + 0.08 * 0.8 + 0.05 + 0.02 + 0.05, 1e-12);
}

}  // namespace
