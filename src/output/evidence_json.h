#pragma once

#include <cstdio>

#include "context/context.h"

// The JSON report's version in the evidence mode; the classic report carries
// no version field and keeps its first layout.
constexpr int kEvidenceJsonSchemaVersion = 2;

// Writes the "induction" member of the JSON report (evidence mode): the mode,
// the opcode evidence per byte in the set, and per sample the load address,
// banks, entry points and the code/data map summary. The member ends with a
// comma when more members follow.
void WriteInductionObject(std::FILE* out, const InductionContext& context, bool more_follows);
