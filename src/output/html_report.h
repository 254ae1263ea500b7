#pragma once

#include <string>

#include "context/context.h"

// Writes <run_dir>/report.html: a self-contained page (no script, no external
// file) with the overview, the verification verdict, registers, addressing
// modes, the instruction-length chart and the instruction table; in the
// evidence mode also the cards of evidence_html.h after the overview.
bool GenerateHtmlReport(const InductionContext& context, const std::string& run_dir);

// Signal colour of a score: green from 0.6, orange from 0.3, red below.
const char* ScoreColor(double score);

// Verdict text of the two simulation scores.
const char* SimulationVerdict(double flow_continuity, double rule_consistency);

// Fill colour of a confidence bar: green from 0.6, orange from 0.4, red below.
const char* ConfidenceColor(double confidence);
