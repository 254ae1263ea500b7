#pragma once

#include "context/context.h"

// Computes the six scanned CFG sub-scores into the context and returns the
// weighted total (the caller stores it as cfg_score).
double ComputeCfgScore(InductionContext& context);
