#pragma once

#include "context/context.h"

// Fills every counted sample's window entropies and sets global_entropy.
void ComputeGlobalEntropy(InductionContext& context);
