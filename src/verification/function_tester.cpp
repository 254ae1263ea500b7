#include "verification/function_tester.h"

bool TestFunctions(InductionContext&) { return false; }
