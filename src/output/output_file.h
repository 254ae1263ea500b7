#pragma once

// Small helpers shared by the output writers: opening a file inside the run
// directory and reading the fixed text fields of the records.

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "context/context.h"

// One output file "<run_dir>/<name>", written through its stdio stream and
// closed by Close() or, failing that, by the destructor. It remembers the
// first failure (refused path, open error, failed or short write, failed
// flush or close) so that a writer can tell a complete file from a damaged
// one.
class OutputFile {
 public:
  // The path must fit a buffer of path_capacity bytes (terminator included):
  // a longer one is refused rather than cut, since a cut path would name a
  // file outside the run directory.
  OutputFile(const std::string& run_dir, const char* name, size_t path_capacity);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool is_open() const { return stream_ != nullptr; }
  const std::string& path() const { return path_; }
  // The stream for the formatted writes; a failed write sets its error flag,
  // which Close() checks. Null when the file is not open.
  std::FILE* stream() const { return stream_; }
  // Writes size bytes; a short write is remembered as the failure.
  void Write(const void* data, size_t size);

  // Flushes and closes the file. False when anything failed since the open,
  // the open included; error() then gives the first reason and a line
  // "  [WARN] Cannot write <path>: <reason>" goes to stderr.
  bool Close();
  const std::string& error() const { return error_; }
  // Records a failure the writer found itself; only the first one is kept.
  void Fail(const std::string& reason);

 private:
  std::string path_;
  std::FILE* stream_ = nullptr;
  std::string error_;
};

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
