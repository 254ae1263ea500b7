#include "architecture/instruction_classifier.h"

bool ClassifyInstructions(InductionContext&) { return false; }
