#pragma once

#include <cstdint>
#include "context/context.h"

// One refinement round of phase 12; false signals completion.
bool RunInductionIteration(InductionContext& context, uint32_t iteration);
