#include "verification/instruction_analysis.h"

double AnalyzeInstructions(InductionContext&) { return 0.5; }
