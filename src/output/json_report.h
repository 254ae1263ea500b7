#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "context/context.h"

// Writes text as a JSON string literal: tab, line feed, carriage return,
// double quote and backslash get their two-character escapes, any other
// control character is written as \u00XX; every other byte is copied. At most
// max_len bytes are read (stopping at a terminator). A null text is "null".
void WriteJsonString(std::FILE* out, const char* text, size_t max_len);

// Writes <run_dir>/analysis_report.json and prints its console line. Returns
// false, after a warning on stderr, when the file cannot be written completely.
bool WriteJsonReport(const InductionContext& context, const std::string& run_dir);
