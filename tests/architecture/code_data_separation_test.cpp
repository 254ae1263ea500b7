#include "architecture/code_data_separation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "table_fixture.h"

namespace {

constexpr int32_t kSizes[4] = {32, 64, 128, 256};

// Bytes in 0x80..0xFF from a fixed generator: varied, not printable, no runs.
void FillCode(std::vector<uint8_t>& bytes, size_t start, size_t count, uint32_t seed = 7) {
  for (size_t i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    uint8_t b = static_cast<uint8_t>(0x80 | ((seed >> 16) & 0x7F));
    if (start + i > 0 && bytes[start + i - 1] == b) b ^= 1;
    bytes[start + i] = b;
  }
}

// A sample with one entropy window per block, as the feature extractor makes them.
RomSample& AddMappedSample(InductionContext& context, std::vector<uint8_t> payload, std::vector<double> entropies) {
  RomSample& sample = AddSample(context, std::move(payload));
  sample.window_entropy = std::move(entropies);
  sample.window_count = static_cast<uint32_t>(sample.window_entropy.size());
  return sample;
}

TEST(MultiScaleCodeScore, ScalesThatFitTwice) {
  std::vector<uint8_t> payload(512, 0);
  FillCode(payload, 0, 512);
  EXPECT_DOUBLE_EQ(MultiScaleCodeScore(payload.data(), 0, 128, 512, kSizes), 1.0);

  // Half code, half zero fill: 2 of 4 windows of 32 and 1 of 2 windows of 64.
  std::memset(payload.data() + 64, 0, 64);
  EXPECT_DOUBLE_EQ(MultiScaleCodeScore(payload.data(), 0, 128, 512, kSizes), 0.5);
  // Only the last quarter is zero: 3/4 at scale 32; at scale 64 a half-zero
  // window is still code-like, 2/2.
  FillCode(payload, 64, 32);
  EXPECT_DOUBLE_EQ(MultiScaleCodeScore(payload.data(), 0, 128, 512, kSizes), 0.875);

  // Too short for two windows of any size.
  EXPECT_DOUBLE_EQ(MultiScaleCodeScore(payload.data(), 0, 63, 512, kSizes), 0.5);
  EXPECT_DOUBLE_EQ(MultiScaleCodeScore(payload.data(), 200, 200, 512, kSizes), 0.5);
}

TEST(MultiScaleCodeScore, WindowRules) {
  std::vector<uint8_t> payload(256, 0);
  FillCode(payload, 0, 256);
  // A run of 4 equal bytes at a window start is allowed, 5 are not.
  std::memset(payload.data(), 0x90, 4);
  EXPECT_DOUBLE_EQ(MultiScaleCodeScore(payload.data(), 0, 64, 256, kSizes), 1.0);
  payload[4] = 0x90;
  EXPECT_DOUBLE_EQ(MultiScaleCodeScore(payload.data(), 0, 64, 256, kSizes), 0.5);
  // The run is counted past the window end (bytes 28..36 cross into window 1).
  FillCode(payload, 0, 64);
  std::memset(payload.data() + 32, 0x91, 5);
  EXPECT_DOUBLE_EQ(MultiScaleCodeScore(payload.data(), 0, 64, 256, kSizes), 0.5);
  // Text is not code-like.
  FillCode(payload, 0, 64);
  std::memcpy(payload.data() + 32, "The quick brown fox jumps over t", 32);
  EXPECT_DOUBLE_EQ(MultiScaleCodeScore(payload.data(), 0, 64, 256, kSizes), 0.5);

  // The byte values 0 to 255 in order: 128 distinct bytes have an entropy of
  // exactly 7.0, still code-like (scale 128: 2/2); the printable middle fails
  // at scale 32 (5/8) and 64 (3/4); one window of 256 is no scale.
  for (int b = 0; b < 256; ++b) payload[b] = static_cast<uint8_t>(b);
  EXPECT_DOUBLE_EQ(MultiScaleCodeScore(payload.data(), 0, 256, 256, kSizes), (0.625 + 0.75 + 1.0) / 3);
}

TEST(SeparateCodeData, BlockRules) {
  auto context = CreateInductionContext();
  std::vector<uint8_t> payload(11 * 128 + 64, 0);
  FillCode(payload, 0, payload.size());
  const char* text = "Press START to begin. High score table loading... ";
  auto block = [&](int b) { return payload.data() + 128 * b; };
  for (size_t i = 0; i < 128; ++i) block(1)[i] = static_cast<uint8_t>(text[i % 50]);  // text
  std::memset(block(2) + 123, 0x33, 10);  // a run from the end of block 2 decides for block 3
  std::memset(block(4), 0, 128);          // zero fill
  // Blocks 8 and 9 keep two code-like 32-byte windows (multi-scale 0.5), yet
  // are mostly text and mostly zero as a whole.
  for (int w = 0; w < 4; ++w) {
    const size_t from = w < 2 ? 5 : 0;
    for (size_t i = from; i < 32; ++i) block(8)[32 * w + i] = static_cast<uint8_t>(text[i]);
    std::memset(block(9) + 32 * w + from, 0, 32 - from);
  }
  // Block 10: low-entropy 32-byte windows with no leading run (multi-scale 0).
  for (int w = 0; w < 4; ++w) {
    block(10)[32 * w] = 0x81;
    std::memset(block(10) + 32 * w + 1, 0x90, 31);
  }
  // Blocks 0, 2, 3, 7 code-like; 5 too random for code; 6 too flat.
  RomSample& sample =
      AddMappedSample(*context, payload, {4.0, 4.0, 4.0, 4.0, 4.0, 7.2, 0.4, 6.4, 4.0, 4.0, 4.0});
  ASSERT_DOUBLE_EQ(MultiScaleCodeScore(payload.data(), 8 * 128, 9 * 128, payload.size(), kSizes), 0.5);
  ASSERT_DOUBLE_EQ(MultiScaleCodeScore(payload.data(), 9 * 128, 10 * 128, payload.size(), kSizes), 0.5);
  ASSERT_DOUBLE_EQ(MultiScaleCodeScore(payload.data(), 3 * 128, 4 * 128, payload.size(), kSizes), 0.625);

  ASSERT_TRUE(SeparateCodeData(*context));
  ASSERT_EQ(sample.block_count, 11);
  EXPECT_EQ(sample.block_map, (std::vector<uint8_t>{1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(SeparateCodeData, ShortPayloadsAndSingleBlocks) {
  auto context = CreateInductionContext();
  std::vector<uint8_t> payload(256, 0);
  FillCode(payload, 0, 256);
  RomSample& tiny = AddMappedSample(*context, std::vector<uint8_t>(payload.begin(), payload.end() - 1), {});
  RomSample& one = AddMappedSample(*context, payload, {4.0});
  ASSERT_TRUE(SeparateCodeData(*context));
  EXPECT_EQ(tiny.block_count, 0);
  EXPECT_TRUE(tiny.block_map.empty());
  EXPECT_EQ(one.block_map, (std::vector<uint8_t>{1}));
}

// Six 16-bit references into the first 32 bytes of a high-entropy block turn
// it back into code; five do not, nor do references of a non-data opcode.
TEST(SeparateCodeData, ReferencesTurnDataBackIntoCode) {
  struct Case {
    const char* name;
    int32_t references;
    int32_t category;
    uint8_t expected;
  };
  const Case cases[] = {
      {"six references", 6, kCatLoadStore, 1},
      {"five references", 5, kCatLoadStore, 0},
      {"six references of a jump", 6, kCatJump, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = CreateInductionContext();
    AddOperand(AddOpcode(*context, 0xAD, 3, c.category), kOperandAddress, 16);

    std::vector<uint8_t> mapped(1024, 0);
    FillCode(mapped, 0, mapped.size());
    for (uint8_t& b : mapped) b = b == 0xAD ? 0xAC : b;
    RomSample& sample = AddMappedSample(*context, mapped, {4, 4, 4, 4, 4, 4, 7.2});

    // The references sit in a second sample: targets 0x0305 and 0x031F, lines 48 and 49.
    std::vector<uint8_t> referrer(300, 0);
    for (int32_t r = 0; r < c.references; ++r) {
      referrer[3 * r] = 0xAD;
      referrer[3 * r + 1] = r % 2 ? 0x05 : 0x1F;
      referrer[3 * r + 2] = 0x03;
    }
    AddSample(*context, referrer);

    ASSERT_TRUE(SeparateCodeData(*context));
    EXPECT_EQ(sample.block_map[6], c.expected);
    EXPECT_EQ(sample.block_map[5], 1);
  }
}

TEST(CountDataReferences, ScansTheFirst4096BytesOfEligibleSamples) {
  auto context = CreateInductionContext();
  AddOperand(AddOpcode(*context, 0xA5, 2, kCatMemory), kOperandAddress, 8);  // 8-bit targets
  OpcodeInfo& two_byte = AddOpcode(*context, 0xBD, 4, kCatDataProcessing);  // pattern BD 01, 16-bit target
  two_byte.opcode_bytes[1] = 0x01;
  two_byte.opcode_byte_count = 2;
  AddOperand(two_byte, kOperandAddress, 16);
  AddOpcode(*context, 0xA9, 2, kCatLoadStore);  // no operands: ignored

  std::vector<uint8_t> payload(5000, 0);
  payload[0] = 0xA5, payload[1] = 0x25;                                      // line 2
  payload[10] = 0xBD, payload[11] = 0x01, payload[12] = 0x40, payload[13] = 0x12;  // line 0x124
  payload[20] = 0xBD, payload[21] = 0x02, payload[22] = 0x40, payload[23] = 0x12;  // pattern mismatch
  payload[30] = 0xA9, payload[31] = 0x25;
  payload[4095] = 0xA5, payload[4096] = 0x25;  // last scanned position
  payload[4097] = 0xA5, payload[4098] = 0x25;  // beyond 4096
  payload[4998] = 0xA5, payload[4999] = 0x30;
  AddSample(*context, payload);
  AddSample(*context, std::vector<uint8_t>{0xA5, 0x25});  // below 256 bytes: ignored
  std::vector<uint8_t> tail(256, 0);
  tail[255] = 0xA5;  // the instruction would pass the payload end
  tail[100] = 0xA5, tail[101] = 0xFF;  // line 15
  AddSample(*context, tail);

  std::vector<int32_t> lines(200, -1);
  CountDataReferences(*context, lines.data(), lines.size());
  EXPECT_EQ(lines[2], 2);
  EXPECT_EQ(lines[15], 1);
  int32_t total = 0;
  for (int32_t n : lines) total += n;
  EXPECT_EQ(total, 3);  // the 16-bit target's line 0x124 lies past this array

  std::vector<int32_t> all(4096, 0);
  CountDataReferences(*context, all.data(), all.size());
  EXPECT_EQ(all[0x124], 1);
}

}  // namespace
