#include "stats/ngram_frequencies.h"

void ComputeNgramFrequencies(InductionContext&) {}
