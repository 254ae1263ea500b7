#include "structure/block_graph.h"

void ComputeBlockGraphMetrics(InductionContext&) {}
