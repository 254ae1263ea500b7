#pragma once

// Hands an induced evidence model to the rest of the engine: the context's
// opcode table becomes one entry per opcode of the set, with its length,
// control-flow category, operand field, a neutral mnemonic naming its class,
// confidence and occurrences; the length limits follow the set.

#include "context/context.h"
#include "context/evidence_model.h"

void ApplyEvidenceModel(const EvidenceModel& model, InductionContext& context);
