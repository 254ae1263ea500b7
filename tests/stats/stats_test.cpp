/*
 * Checks the pair frequencies, windowed byte entropy and instruction-length detection against
 * values worked out by hand. Synthetic payloads with a known period or a fixed random seed go
 * through AddSample into a fresh context; a stage then runs on that context and the test reads the
 * results from its fields, sometimes with the exact console text. The helpers beneath the stages
 * are also called directly on raw bytes, so a wrong result can be traced to window entropy,
 * autocorrelation or candidate scoring.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "../support/opcode_builder.h"
#include "stats/boundary_detector.h"
#include "stats/global_entropy.h"
#include "stats/ngram_frequencies.h"

namespace {

// Both sizes are read before the payload is moved into the sample, because a moved-from vector no
// longer reports them. The position index is built once the data is in place, and sample_count is
// refreshed on each call so that it agrees with the vector.
void AddSample(InductionContext& context, std::vector<uint8_t> payload) {
  auto sample = std::make_unique<RomSample>();
  sample->file_size = payload.size();
  sample->payload_size = payload.size();
  sample->data = std::move(payload);
  BuildBytePositionIndex(*sample);
  context.samples.push_back(std::move(sample));
  context.sample_count = static_cast<int32_t>(context.samples.size());
}

// When n is a multiple of the period, all values are equally frequent and the entropy is exactly
// log2(period), for example 2 bits for period 4.
std::vector<uint8_t> Periodic(size_t n, int period) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i % period);
  return bytes;
}

// Raw generator output is cut to its low eight bits instead of going through a standard
// distribution, whose results differ between libraries. The generator is taken by reference, so
// successive calls continue the sequence and yield different payloads.
std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

}  // namespace

TEST(NgramFrequencies, CountsPairsWithinEachPayloadOnly) {
  auto context = CreateInductionContext();
  AddSample(*context, {1, 2, 3});
  AddSample(*context, {});
  AddSample(*context, {1});
  testing::internal::CaptureStdout();
  ComputeNgramFrequencies(*context);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out,
            "  [CPU] Computing n-gram frequencies with 16 threads on 2 samples...\n"
            "  [CPU] Allocated 2.0 MB for 2 thread accumulators\n"
            "  [CPU] Launching 2 parallel workers for n-gram computation...\n"
            "  [CPU] N-gram workers completed. Merging thread-local results...\n");
  // Four bytes are counted over all payloads: 1 occurs twice (2/4) and 3 once (1/4).
  EXPECT_DOUBLE_EQ(context->byte_freq[1], 0.5);
  EXPECT_DOUBLE_EQ(context->byte_freq[3], 0.25);
  // Byte 1 has one distance-1 successor (2) and one distance-2 successor (3);
  // the 1 ending the second payload adds nothing.
  EXPECT_DOUBLE_EQ(context->pair_prob[0][1][2], 1.0);
  EXPECT_DOUBLE_EQ(context->pair_prob[1][1][3], 1.0);
  EXPECT_DOUBLE_EQ(context->pair_prob[0][2][3], 1.0);
  // Byte 3 ends its payload and has no successor, so its rows must stay zero instead of becoming
  // 0/0.
  double row3 = 0.0;
  for (int c = 0; c < 256; ++c) row3 += context->pair_prob[0][3][c] + context->pair_prob[1][3][c];
  EXPECT_EQ(row3, 0.0);
  EXPECT_EQ(context->pair_prob[1][2][1], 0.0);  // never across payloads
}

TEST(NgramFrequencies, NoPayloadPrintsNothing) {
  auto context = CreateInductionContext();
  AddSample(*context, {});
  testing::internal::CaptureStdout();
  ComputeNgramFrequencies(*context);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(context->byte_freq[0], 0.0);
}

TEST(WindowEntropy, WindowGeometry) {
  // Windows are 256 bytes wide and start every 128 bytes: 384 gives (384 - 256) / 128 + 1 = 2,
  // while 383 still gives 1 and leaves its tail uncovered.
  const struct {
    size_t size;
    uint32_t windows;
  } cases[] = {{255, 0}, {256, 1}, {383, 1}, {384, 2}, {1408, 10}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = Periodic(c.size, 256);
    const WindowEntropyResult r = WindowEntropy(bytes.data(), bytes.size());
    EXPECT_EQ(r.window_count, c.windows) << c.size;
    EXPECT_EQ(r.entropies.size(), c.windows) << c.size;
  }
  // The first size yields exactly 65536 windows; the second would yield 70001 and is held at the
  // same cap.
  EXPECT_EQ(WindowCount(128ull * 65535 + 256), 65536u);
  EXPECT_EQ(WindowCount(128ull * 70000 + 256), 65536u);
}

TEST(WindowEntropy, SlidingWindowsMatchFreshHistograms) {
  const std::vector<uint8_t> zeros(1000, 0);
  const WindowEntropyResult flat = WindowEntropy(zeros.data(), zeros.size());
  for (double h : flat.entropies) {
    EXPECT_EQ(h, 0.0);
    EXPECT_FALSE(std::signbit(h));  // +0, never printed as -0.0000
  }

  const std::vector<uint8_t> ramp = Periodic(1024, 256);
  const WindowEntropyResult full = WindowEntropy(ramp.data(), ramp.size());
  for (double h : full.entropies) EXPECT_DOUBLE_EQ(h, 8.0);

  // Windows of a random payload equal the entropy of each window on its own.
  std::mt19937 rng(7);
  std::vector<uint8_t> mixed = RandomBytes(rng, 2000);
  // Stretches of 300 bytes alternate between full range and the low four bits, so windows straddle
  // the changes and counts have to leave the histogram as well as enter it.
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] &= (i / 300) % 2 ? 0x0F : 0xFF;
  const WindowEntropyResult r = WindowEntropy(mixed.data(), mixed.size());
  ASSERT_EQ(r.window_count, 14u);
  double sum = 0.0;
  for (uint32_t w = 0; w < r.window_count; ++w) {
    // Compared exactly, without tolerance: a running entropy sum that gathers rounding error would
    // fail here.
    EXPECT_EQ(r.entropies[w], ByteEntropy(mixed.data() + 128 * w, 256)) << w;
    sum += r.entropies[w];
  }
  EXPECT_EQ(r.mean, sum / 14);
}

TEST(GlobalEntropy, MeanOverAllWindowsOfAllSamples) {
  auto context = CreateInductionContext();
  AddSample(*context, Periodic(1408, 4));   // 10 windows of entropy 2
  AddSample(*context, Periodic(3968, 64));  // 30 windows of entropy 6
  AddSample(*context, Periodic(100, 256));  // no window
  testing::internal::CaptureStdout();
  ComputeGlobalEntropy(*context);
  // Windows are weighted equally, not samples: (10 * 2 + 30 * 6) / 40 = 5, whereas averaging the
  // two sample means would give 4.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  [CPU] Computing global entropy with 3 threads on 3 samples...\n"
            "  [CPU] Global entropy: 5.0000 (from 40 windows)\n");
  EXPECT_DOUBLE_EQ(context->global_entropy, 5.0);
  EXPECT_EQ(context->samples[0]->window_count, 10u);
  EXPECT_EQ(context->samples[1]->window_entropy.size(), 30u);
  EXPECT_EQ(context->samples[2]->window_count, 0u);
}

TEST(GlobalEntropy, ShortPayloadsKeepPreviousValue) {
  auto context = CreateInductionContext();
  AddSample(*context, Periodic(255, 256));
  testing::internal::CaptureStdout();
  ComputeGlobalEntropy(*context);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  [CPU] Computing global entropy with 1 threads on 1 samples...\n");
  EXPECT_EQ(context->global_entropy, 0.0);
}

TEST(BoundaryDetector, RandomBytesGiveShortVariableLengths) {
  std::mt19937 rng(1);
  auto context = CreateInductionContext();
  // The first sample repeats every third byte high: its best lag is 3, but the
  // noise keeps that phase's entropy above 4 bits, so no fixed period.
  std::vector<uint8_t> first(4096);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>((i % 3 ? 50 : 200) + rng() % 41);
  AddSample(*context, first);
  for (int s = 0; s < 9; ++s) AddSample(*context, RandomBytes(rng, 4096));
  // These two assertions confirm the premise before detection runs: lag 3 correlates clearly, yet
  // no fixed period is found.
  ASSERT_GT(std::fabs(AutoCorrelation(first.data(), first.size(), 3)), 0.05);
  ASSERT_EQ(FindFixedPeriod(first.data(), first.size()), 0);
  ASSERT_TRUE(DetectBoundaries(*context));
  EXPECT_EQ(context->min_instr_len, 1);
  EXPECT_EQ(context->max_instr_len, 2);
  EXPECT_FALSE(context->is_fixed_length);
  EXPECT_EQ(context->instr_alignment, 3);
}

TEST(BoundaryDetector, FourByteUnitsGiveFixedLength) {
  std::mt19937 rng(2);
  auto context = CreateInductionContext();
  for (int s = 0; s < 3; ++s) {
    std::vector<uint8_t> bytes = RandomBytes(rng, 4096);
    // Every fourth byte takes one of three values, at most log2(3), about 1.58 bits, while the
    // other three positions stay random. That contrast marks the period of 4.
    for (size_t i = 0; i < bytes.size(); i += 4) bytes[i] = static_cast<uint8_t>(0x10 * (1 + rng() % 3));
    AddSample(*context, bytes);
  }
  EXPECT_EQ(FindFixedPeriod(context->samples[0]->payload(), 4096), 4);
  ASSERT_TRUE(DetectBoundaries(*context));
  EXPECT_EQ(context->min_instr_len, 4);
  EXPECT_EQ(context->max_instr_len, 4);
  EXPECT_EQ(context->instr_alignment, 4);
  EXPECT_TRUE(context->is_fixed_length);
}

TEST(BoundaryDetector, ShortPayloadsAndFilledTables) {
  auto context = CreateInductionContext();
  EXPECT_FALSE(DetectBoundaries(*context));
  AddSample(*context, Periodic(63, 2));
  for (int s = 0; s < 10; ++s) AddSample(*context, Periodic(4096, 256));  // an eleventh sample and beyond
  ASSERT_TRUE(DetectBoundaries(*context));
  EXPECT_EQ(context->min_instr_len, 1);
  EXPECT_EQ(context->max_instr_len, 2);  // the first sample is ignored; the ramp has entropy 8

  auto short_only = CreateInductionContext();
  AddSample(*short_only, Periodic(63, 7));
  // With no payload long enough to analyse, the call still succeeds and leaves the default lengths
  // 1 to 3 with alignment 1.
  ASSERT_TRUE(DetectBoundaries(*short_only));
  EXPECT_EQ(short_only->min_instr_len, 1);
  EXPECT_EQ(short_only->max_instr_len, 3);
  EXPECT_EQ(short_only->instr_alignment, 1);
  EXPECT_FALSE(short_only->is_fixed_length);

  AddOpcode(*short_only, 0x00);
  // The 7 is a marker: once an opcode exists, detection must return true without overwriting the
  // lengths already set.
  short_only->min_instr_len = 7;
  EXPECT_TRUE(DetectBoundaries(*short_only));
  EXPECT_EQ(short_only->min_instr_len, 7);
}

TEST(BoundaryDetector, AutoCorrelationAndScores) {
  const std::vector<uint8_t> alternating = Periodic(64, 2);
  // Deviations from the mean are +0.5 or -0.5. Lag 2 has 62 matching pairs, but the divisor covers
  // all 64 bytes, hence 62/64 and not 1.
  EXPECT_DOUBLE_EQ(AutoCorrelation(alternating.data(), 64, 2), 62.0 / 64.0);
  EXPECT_DOUBLE_EQ(AutoCorrelation(alternating.data(), 64, 1), -1.0 * 63.0 / 64.0);
  EXPECT_EQ(AutoCorrelation(alternating.data(), 64, 64), 0.0);
  const std::vector<uint8_t> flat(64, 9);
  // Constant bytes have zero variance; the result must be 0, not a division by zero.
  EXPECT_EQ(AutoCorrelation(flat.data(), 64, 1), 0.0);

  LengthCandidate variable{1, 3, 1, false, 0.0};
  ScoreCandidate(flat.data(), 64, variable);  // entropy 0, target 5
  EXPECT_DOUBLE_EQ(variable.score, 0.05);
  const std::vector<uint8_t> ramp = Periodic(256, 256);
  LengthCandidate wide{1, 2, 1, false, 0.0};
  ScoreCandidate(ramp.data(), 256, wide);  // entropy 8, target 6
  EXPECT_DOUBLE_EQ(wide.score, 0.5);
  LengthCandidate fixed{2, 2, 2, true, 0.0};
  // Seven bytes hold three whole units of two.
  ScoreCandidate(ramp.data(), 7, fixed);  // fewer than four units
  EXPECT_EQ(fixed.score, 0.0);
}
