#include "stats/global_entropy.h"

#include <cmath>
#include <cstdio>

#include "support/worker_pool.h"

namespace {

// plogp[c] = (c / 256) * log2(c / 256) for c = 1..256, and 0 for c = 0.
struct WindowTerms {
  double plogp[kEntropyWindow + 1] = {};
  WindowTerms() {
    for (uint64_t c = 1; c <= kEntropyWindow; ++c) {
      const double p = static_cast<double>(c) / static_cast<double>(kEntropyWindow);
      plogp[c] = p * std::log2(p);
    }
  }
};

const WindowTerms& Terms() {
  static const WindowTerms terms;
  return terms;
}

// -sum of p * log2(p) over the present byte values in ascending order.
// Subtracting the 0 term of an absent value leaves the sum exactly as it is,
// so every value is visited without a branch; starting from +0 keeps a
// single-valued window at +0 rather than -0.
double HistogramEntropy(const uint32_t (&counts)[256]) {
  const WindowTerms& terms = Terms();
  double h = 0.0;
  for (int b = 0; b < 256; ++b) h -= terms.plogp[counts[b]];
  return h;
}

struct SampleResult {
  double entropy_sum = 0.0;
  int32_t window_count = 0;
};

}  // namespace

uint32_t WindowCount(uint64_t n) {
  if (n < kEntropyWindow) return 0;
  const uint64_t w = (n - kEntropyWindow) / kEntropyStep + 1;
  return w > kMaxEntropyWindows ? kMaxEntropyWindows : static_cast<uint32_t>(w);
}

WindowEntropyResult WindowEntropy(const uint8_t* data, uint64_t n) {
  WindowEntropyResult result;
  if (!data || n == 0) return result;
  const uint32_t windows = WindowCount(n);
  result.window_count = windows;
  if (windows == 0) return result;
  result.entropies.resize(windows);

  // Windows overlap by half: slide the histogram by dropping the first 128
  // bytes of the previous window and adding the next 128.
  uint32_t counts[256] = {};
  for (uint64_t i = 0; i < kEntropyWindow; ++i) ++counts[data[i]];
  double sum = 0.0;
  for (uint32_t w = 0; w < windows; ++w) {
    if (w > 0) {
      const uint64_t start = static_cast<uint64_t>(w) * kEntropyStep;
      for (uint64_t i = start - kEntropyStep; i < start; ++i) --counts[data[i]];
      for (uint64_t i = start + kEntropyStep; i < start + kEntropyWindow; ++i) ++counts[data[i]];
    }
    const double h = HistogramEntropy(counts);
    result.entropies[w] = h;
    sum += h;
  }
  result.mean = sum / windows;
  return result;
}

void ComputeGlobalEntropy(InductionContext& context) {
  std::vector<int32_t> counted;
  for (int32_t i = 0; i < context.sample_count; ++i) {
    if (context.samples[i]->payload_size >= 1) counted.push_back(i);
  }
  const int32_t n = static_cast<int32_t>(counted.size());
  if (n == 0) return;

  std::vector<SampleResult> slots(n);
  const int32_t threads = n < 16 ? n : 16;
  std::printf("  [CPU] Computing global entropy with %d threads on %d samples...\n", threads, n);
  RunParallel(threads, n, [&](int32_t first, int32_t last, int32_t) {
    for (int32_t k = first; k < last; ++k) {
      RomSample& sample = *context.samples[counted[k]];
      WindowEntropyResult r = WindowEntropy(sample.payload(), sample.payload_size);
      double sum = 0.0;
      for (double h : r.entropies) sum += h;
      sample.window_entropy = std::move(r.entropies);
      sample.window_count = r.window_count;
      slots[k].entropy_sum = sum;
      slots[k].window_count = static_cast<int32_t>(r.window_count);
    }
  });

  double total_entropy = 0.0;
  int32_t total_windows = 0;
  for (const SampleResult& slot : slots) {
    total_entropy += slot.entropy_sum;
    total_windows += slot.window_count;
  }
  if (total_windows > 0) {
    context.global_entropy = total_entropy / total_windows;
    std::printf("  [CPU] Global entropy: %.4f (from %d windows)\n", context.global_entropy, total_windows);
  }
}
