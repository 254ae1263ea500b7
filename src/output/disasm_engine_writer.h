#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "context/context.h"

// Writes <run_dir>/disasm_engine.py: the head asset (head.py), the data tables
// of this run, then the other files of src/output/assets in name order (the
// interface texts and the viewer program).
bool GenerateDisasmEngine(const InductionContext& context, const std::string& run_dir);

// Fills out (capacity bytes) with text made safe for a double-quoted Python
// string literal: backslash, double quote, line feed, carriage return and tab
// get two-character escapes, other control bytes become \xHH (dropped when
// fewer than 5 bytes remain), all else is copied. Stops when an escape no
// longer fits; always terminates when capacity is not 0.
void EscapePyString(char* out, size_t capacity, std::string_view text);
