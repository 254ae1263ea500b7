#include "controlflow/control_flow.h"

void ClassifyControlFlow(InductionContext&) {}
