#include "induction/convergence_check.h"

ConvergenceRecord CheckConvergence(PipelineRunner&) { return {}; }
