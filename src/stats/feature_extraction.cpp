/*
 * Runs the two corpus-wide measurements in turn, n-gram frequencies and then window entropy, which
 * leave their results in the shared context, and prints the elapsed time; without samples it stops
 * before either one and returns false.
 */
#include "stats/feature_extraction.h"

#include <cstdio>

#include "stats/global_entropy.h"
#include "stats/ngram_frequencies.h"
#include "support/steady_clock.h"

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

