#include "structure/cfg_score.h"

double ComputeCfgScore(InductionContext&) { return 0.0; }
