#include "structure/function_length.h"

void ConvergeFunctionLengths(InductionContext&) {}
