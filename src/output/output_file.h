#pragma once

// Small helpers shared by the output writers: opening a file inside the run
// directory and reading the fixed text fields of the records.

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "context/context.h"

// Opens "<run_dir>/<name>" for writing and stores its path in *path. The path
// must fit a buffer of path_capacity bytes (terminator included): a longer one
// is refused rather than cut, since a cut path would name a file outside the
// run directory. Returns nullptr when the path is refused or the file cannot
// be opened.
std::FILE* OpenOutputFile(const std::string& run_dir, const char* name, size_t path_capacity,
                          std::string* path);

// Text of a fixed character field, up to its terminator or its end.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// The operand name texts of an opcode's operand fields (the first
// operand_count, at most 4) joined by ", ", cut at max_chars characters.
// An opcode without operands gives "--".
std::string JoinOperandNames(const OpcodeInfo& info, size_t max_chars);

// Operand fields to look at: operand_count clamped to 0..4.
int OperandCount(const OpcodeInfo& info);
