#include "induction/induction_iteration.h"

bool RunInductionIteration(InductionContext&, uint32_t) { return false; }
