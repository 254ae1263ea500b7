#pragma once

#include <string>

#include "context/context.h"

// Writes <run_dir>/isa_model.json (evidence mode): the induced opcode table in
// the truth-table format that --truth reads, one official entry per first
// byte the table lists, with its length (a prefix's other total lengths as
// length_alt) and control-flow class, plus the evidence fields of the byte.
// Scoring a run against its own model therefore gives 1.0 everywhere.
bool WriteIsaModel(const InductionContext& context, const std::string& run_dir);
