#pragma once

#include "context/context.h"

// Traces samples on worker threads; true when it stored new results.
bool VerifyBySimulation(InductionContext& context);
