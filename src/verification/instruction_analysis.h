#pragma once

#include "context/context.h"

// Phase 13: the score S from 0 to 1; changes nothing in the context.
double AnalyzeInstructions(InductionContext& context);
