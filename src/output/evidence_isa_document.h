#pragma once

#include <string>

#include "context/context.h"

// Writes <run_dir>/isa_reference.md in the evidence mode: per opcode its
// length, control-flow class and operand field with the evidence behind each
// (occurrences, operand-target hit rate against chance, z, barrier share,
// length likelihood gain) and a confidence; the load address and entry points
// of every sample; the claims the engine could not decide; the scorecard when
// the run was given a truth table.
bool GenerateEvidenceIsaDocument(const InductionContext& context, const std::string& run_dir);
