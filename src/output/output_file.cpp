#include "output/output_file.h"

#include <algorithm>

std::FILE* OpenOutputFile(const std::string& run_dir, const char* name, size_t path_capacity,
                          std::string* path) {
  *path = run_dir + "/" + name;
  if (path->size() + 1 > path_capacity) return nullptr;
  return std::fopen(path->c_str(), "w");
}

std::string JoinOperandNames(const OpcodeInfo& info, size_t max_chars) {
  const int count = OperandCount(info);
  if (count == 0) return "--";
  std::string text;
  for (int k = 0; k < count; ++k) {
    if (k > 0) text += ", ";
    text += FieldText(info.operands[k].name);
  }
  if (text.size() > max_chars) text.resize(max_chars);
  return text;
}

int OperandCount(const OpcodeInfo& info) { return std::clamp(info.operand_count, 0, 4); }
