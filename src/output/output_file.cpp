/*
 * Implements a file that remembers its first error, plus the operand text helpers. The constructor
 * opens the file or records why it could not, writers then use the stream, and Close checks
 * everything and reports once.
 */
#include "output/output_file.h"

#include <algorithm>
#include <cerrno>

OutputFile::OutputFile(const std::string& run_dir, const char* name, size_t path_capacity)
    : path_(run_dir + "/" + name) {
  // The added 1 is the terminator: with a capacity of 512, a path of 511 bytes passes and one of
  // 512 is refused.
  if (path_.size() + 1 > path_capacity) {
    Fail("path longer than " + std::to_string(path_capacity - 1) + " bytes");
    return;
  }
  stream_ = std::fopen(path_.c_str(), "w");
  if (stream_ == nullptr) Fail(std::strerror(errno));
}

OutputFile::~OutputFile() {
  // Close sets the stream to null, so this does not close it twice.
  if (stream_ != nullptr) std::fclose(stream_);
}

void OutputFile::Fail(const std::string& reason) {
  if (error_.empty()) error_ = reason.empty() ? "write error" : reason;
}

void OutputFile::Write(const void* data, size_t size) {
  if (stream_ == nullptr || size == 0) return;
  // Cleared so that a stale errno is not reported as the cause of a short write.
  errno = 0;
  if (std::fwrite(data, 1, size, stream_) != size) Fail(errno != 0 ? std::strerror(errno) : "short write");
}

bool OutputFile::Close() {
  if (stream_ != nullptr) {
    // A failed formatted write left its cause in errno: the stdio calls that
    // succeed after it do not reset errno.
    if (std::ferror(stream_)) Fail(errno != 0 ? std::strerror(errno) : "write error");
    errno = 0;
    if (std::fflush(stream_) != 0) Fail(errno != 0 ? std::strerror(errno) : "flush failed");
    errno = 0;
    if (std::fclose(stream_) != 0) Fail(errno != 0 ? std::strerror(errno) : "close failed");
    stream_ = nullptr;
  }
  if (error_.empty()) return true;
  std::fprintf(stderr, "  [WARN] Cannot write %s: %s\n", path_.c_str(), error_.c_str());
  return false;
}

std::string JoinOperandNames(const OpcodeInfo& info, size_t max_chars) {
  const int count = OperandCount(info);
  if (count == 0) return "--";
  std::string text;
  for (int k = 0; k < count; ++k) {
    if (k > 0) text += ", ";
    text += FieldText(info.operands[k].name);
  }
  // The limit applies to the joined text, so it can cut a name in the middle.
  if (text.size() > max_chars) text.resize(max_chars);
  return text;
}

int OperandCount(const OpcodeInfo& info) { return std::clamp(info.operand_count, 0, 4); }
