#include "verification/simulation.h"

bool VerifyBySimulation(InductionContext&) { return false; }
