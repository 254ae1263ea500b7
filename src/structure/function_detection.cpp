#include "structure/function_detection.h"

void DetectFunctions(InductionContext&) {}
