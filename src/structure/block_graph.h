#pragma once

#include "context/context.h"

// Writes the dom, fanout and unrec CFG components.
void ComputeBlockGraphMetrics(InductionContext& context);
