#pragma once

#include "context/context.h"

// Fills byte_freq and pair_prob from the payloads of the samples.
void ComputeNgramFrequencies(InductionContext& context);
