#pragma once

#include "context/context.h"

// Finds the functions of the first sample and the main function.
void DetectFunctions(InductionContext& context);
