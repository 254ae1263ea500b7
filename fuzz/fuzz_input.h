#pragma once

// The input layout pipeline_fuzz and evidence_fuzz share (fuzz/make_seeds.py
// writes their seeds in it): the first byte gives the file count less one
// (low two bits) and picks the files' extensions (the bits above); the rest
// is split at kSeparator into the files' bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzz_input {

inline constexpr std::string_view kSeparator("\xf0OSTRIX\xf1", 8);

// One to four (name, bytes) files; none for an empty input.
inline std::vector<std::pair<std::string, std::string_view>> Files(const uint8_t* data, size_t size) {
  static const char* const kExtensions[] = {".nes", ".gb", ".bin", ".smd"};
  std::vector<std::pair<std::string, std::string_view>> files;
  if (size < 1) return files;
  const int count = 1 + (data[0] & 3);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (int i = 0; i < count; ++i) {
    const size_t cut = i + 1 < count ? rest.find(kSeparator) : std::string_view::npos;
    files.emplace_back("s" + std::to_string(i) + kExtensions[((data[0] >> 2) + i) & 3], rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + kSeparator.size());
  }
  return files;
}

}  // namespace fuzz_input
