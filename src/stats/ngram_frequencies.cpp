/*
 * Counts bytes and byte pairs over the non-empty payloads and turns the counts into frequencies in
 * the context. Each worker counts its share of the samples into a private accumulator, so counting
 * needs no locks. The merge then adds the accumulators into the context arrays, which hold raw
 * counts until the final divisions, so they must not be read as frequencies before the function
 * returns.
 */
#include "stats/ngram_frequencies.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "support/worker_pool.h"

namespace {

// One worker's private counters. Pair counts are indexed by (b << 8) | c.
struct NgramAccumulator {
  uint64_t byte_count[256];
  uint64_t byte_total;
  uint64_t pair_count[2][65536];
  // Pairs per first byte, index 0 for distance 1 and 1 for distance 2. A byte at the end of a
  // payload has no successor, so these can be smaller than byte_count and are the right divisors
  // for the pair rows.
  uint64_t row_total[2][256];
};

// Reported size of one accumulator set: exactly its counters.
constexpr double kAccumulatorBytes = (256.0 + 1.0 + 2.0 * 65536.0 + 2.0 * 256.0) * 8.0;

void CountSample(const RomSample& sample, NgramAccumulator& acc) {
  const uint8_t* p = sample.payload();
  const uint64_t n = sample.payload_size;
  uint64_t* pairs1 = acc.pair_count[0];
  uint64_t* pairs2 = acc.pair_count[1];
  uint64_t i = 0;
  // The test is i + 2 < n because n is unsigned: n - 2 would wrap for a one-byte payload.
  for (; i + 2 < n; ++i) {
    const uint32_t b = p[i];
    ++acc.byte_count[b];
    ++pairs1[(b << 8) | p[i + 1]];
    ++acc.row_total[0][b];
    ++pairs2[(b << 8) | p[i + 2]];
    ++acc.row_total[1][b];
  }
  for (; i < n; ++i) {  // the last two bytes lack some successors
    const uint32_t b = p[i];
    ++acc.byte_count[b];
    if (i + 1 < n) {
      ++pairs1[(b << 8) | p[i + 1]];
      ++acc.row_total[0][b];
    }
  }
  acc.byte_total += n;
}

}  // namespace

void ComputeNgramFrequencies(InductionContext& context) {
  // Clearing comes before the early return, so a corpus without bytes leaves zeros rather than
  // earlier results.
  std::memset(context.byte_freq, 0, sizeof(context.byte_freq));
  std::memset(context.pair_prob, 0, sizeof(context.pair_prob));

  std::vector<int32_t> counted;
  for (int32_t i = 0; i < context.sample_count; ++i) {
    if (context.samples[i]->payload_size != 0) counted.push_back(i);
  }
  const int32_t n = static_cast<int32_t>(counted.size());
  if (n == 0) return;

  std::printf("  [CPU] Computing n-gram frequencies with %d threads on %d samples...\n", 16, n);
  const int32_t threads = n < 16 ? n : 16;
  std::vector<NgramAccumulator> sets(threads);  // value-initialised: all counters zero
  std::printf("  [CPU] Allocated %.1f MB for %d thread accumulators\n",
              kAccumulatorBytes * threads / 1048576.0, threads);
  std::printf("  [CPU] Launching %d parallel workers for n-gram computation...\n", threads);

  RunParallel(threads, n, [&](int32_t first, int32_t last, int32_t thread_index) {
    NgramAccumulator& acc = sets[thread_index];
    for (int32_t k = first; k < last; ++k) CountSample(*context.samples[counted[k]], acc);
  });

  std::printf("  [CPU] N-gram workers completed. Merging thread-local results...\n");
  uint64_t byte_total = 0;
  uint64_t row_total[2][256] = {};
  for (const NgramAccumulator& acc : sets) {
    for (int b = 0; b < 256; ++b) context.byte_freq[b] += static_cast<double>(acc.byte_count[b]);
    byte_total += acc.byte_total;
    for (int d = 0; d < 2; ++d) {
      for (int b = 0; b < 256; ++b) {
        row_total[d][b] += acc.row_total[d][b];
        for (int c = 0; c < 256; ++c) context.pair_prob[d][b][c] += static_cast<double>(acc.pair_count[d][(b << 8) | c]);
      }
    }
  }

  if (byte_total != 0) {
    for (double& f : context.byte_freq) f /= static_cast<double>(byte_total);
  }
  for (int d = 0; d < 2; ++d) {
    for (int b = 0; b < 256; ++b) {
      // A byte value without a successor at this distance keeps a row of zeros, since 0 / 0 would
      // give NaN. Other rows sum to 1: counts of 3 and 1 become 0.75 and 0.25.
      if (row_total[d][b] == 0) continue;
      const double total = static_cast<double>(row_total[d][b]);
      for (int c = 0; c < 256; ++c) context.pair_prob[d][b][c] /= total;
    }
  }
}
