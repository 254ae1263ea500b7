#include "controlflow/tiered_anchors.h"

void Tier1Anchors(InductionContext&) {}
void Tier2Context(InductionContext&) {}
void Tier3Elimination(InductionContext&) {}
