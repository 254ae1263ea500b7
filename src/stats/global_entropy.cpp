#include "stats/global_entropy.h"

void ComputeGlobalEntropy(InductionContext&) {}
