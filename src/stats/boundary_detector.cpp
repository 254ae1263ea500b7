#include "stats/boundary_detector.h"

bool DetectBoundaries(InductionContext&) { return false; }
