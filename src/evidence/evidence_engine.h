#pragma once

// The evidence engine: induces the instruction-set model from the loaded
// samples' bytes alone, in two rounds. Round one fits lengths on all content,
// votes load bases and byte order, classifies control flow and traces a code
// map; round two refits the lengths on the code map only (so that graphics,
// text, tables and fill no longer shape them), then votes, classifies and
// traces again, counting only inside the code. The opcode set is what the
// final code map starts instructions with, plus every control-flow opcode.

#include "context/context.h"
#include "context/evidence_model.h"

// Reads context.samples; prints a few progress lines. Deterministic.
EvidenceModel InduceEvidenceModel(const InductionContext& context);
