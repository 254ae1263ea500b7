#pragma once

#include "context/context.h"

// Fills byte_freq and pair_prob from the payloads of the samples, counting on
// up to 16 threads with private accumulators merged afterwards.
void ComputeNgramFrequencies(InductionContext& context);
