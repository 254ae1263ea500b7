#pragma once

#include "context/context.h"

void Tier1Anchors(InductionContext& context);
void Tier2Context(InductionContext& context);
void Tier3Elimination(InductionContext& context);
