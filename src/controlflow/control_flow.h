#pragma once

#include "context/context.h"

// Gives opcodes their control-flow classes and prints the summary line.
void ClassifyControlFlow(InductionContext& context);
