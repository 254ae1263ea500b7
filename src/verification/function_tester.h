#pragma once

#include "context/context.h"

// Phase 14: traces the detected functions; true when functions were tested.
bool TestFunctions(InductionContext& context);
