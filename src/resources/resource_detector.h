#pragma once

#include "context/context.h"

// Phase 2: embedded resources of the samples and navigation regions of sample 0.
bool ResourceDetector(InductionContext& context);
