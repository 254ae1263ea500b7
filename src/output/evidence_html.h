#pragma once

#include <cstdio>

#include "context/context.h"

// The evidence-mode cards of report.html: the induction mode with the
// evidence classes, a control-flow summary (opcodes per class with examples),
// the scorecard when the run was given a truth table, and one code/data strip
// per sample (the first kMaxStripSamples) as inline SVG, so the page still
// needs no other file.
constexpr size_t kMaxStripSamples = 16;

void WriteEvidenceSections(std::FILE* out, const InductionContext& context);
