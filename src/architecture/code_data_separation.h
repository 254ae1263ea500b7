#pragma once

#include "context/context.h"

// Phase 10: builds the code/data block map of every sample.
bool SeparateCodeData(InductionContext& context);
