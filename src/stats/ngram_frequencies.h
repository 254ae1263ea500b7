#pragma once

// Measures how often each byte value and each byte pair (at distances 1 and 2)
// occurs across the corpus, the statistics opcode identification reads.

#include "context/context.h"

// Fills byte_freq and pair_prob from the payloads of the samples, counting on
// up to 16 threads with private accumulators merged afterwards.
void ComputeNgramFrequencies(InductionContext& context);
