#pragma once

#include "context/context.h"

// First instruction-length model; false only without samples.
bool DetectBoundaries(InductionContext& context);
