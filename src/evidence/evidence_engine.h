#pragma once

// The evidence engine: induces the instruction-set model from the loaded
// samples' bytes alone, in two rounds. Round one fits lengths on all content
// from several starts, votes load bases and byte order, classifies control
// flow and traces a code map. When no start shows clear control flow (data
// dominates the content), the starts are also fitted on each content class
// alone. Round two refits the lengths on the code map only (so that graphics,
// text, tables and fill no longer shape them), then votes, classifies and
// traces again, counting only inside the code; it runs for the strongest
// start, or for several when none was clear, and the control flow of the
// refitted maps decides. The opcode set is what the final code map starts
// instructions with, plus every control-flow opcode.

#include "context/context.h"
#include "context/evidence_model.h"

// Reads context.samples; prints a few progress lines. Deterministic.
EvidenceModel InduceEvidenceModel(const InductionContext& context);
