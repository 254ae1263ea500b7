#pragma once

#include <cstdint>
#include "context/context.h"

// One refinement round of phase 12; false signals completion. The steps run by
// the iteration number: priors and saturation pruning at 0, then length clamp
// (every 3rd), cross-sample boost (5th), pattern merging (8th), operand
// re-partitioning with data-section validation (10th), low-confidence damping
// (15th), prior re-injection (20th), the flow penalty and the completion test.
bool RunInductionIteration(InductionContext& context, uint32_t iteration);
