#include "stats/feature_extraction.h"

#include <chrono>
#include <cstdio>

#include "stats/global_entropy.h"
#include "stats/ngram_frequencies.h"

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double SecondsSince(int64_t start_ms) { return static_cast<double>(NowMs() - start_ms) / 1000.0; }

}  // namespace

bool ExtractFeatures(InductionContext& context) {
  if (context.sample_count == 0) return false;
  std::printf("  Starting feature extraction on %d samples...\n", context.sample_count);
  const int64_t start = NowMs();
  std::printf("  Phase 1/2: Computing n-gram frequencies...\n");
  ComputeNgramFrequencies(context);
  std::printf("  Phase 2/2: Computing global entropy...\n");
  ComputeGlobalEntropy(context);
  std::printf("  Feature extraction completed in %.2fs\n", SecondsSince(start));
  return true;
}

