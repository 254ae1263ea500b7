#pragma once

// How long an instruction is, as the evidence engine models it: a length of
// 1..4 bytes per first byte, or, for a prefix byte, a total length per second
// byte. Decoding with the model is all any component needs to split bytes
// into instructions.

#include <array>
#include <cstdint>

namespace evidence {

constexpr int32_t kMaxLength = 4;

struct LengthModel {
  std::array<uint8_t, 256> length{};  // 1..kMaxLength for a plain first byte
  std::array<bool, 256> prefix{};
  // prefix_length[p][y]: total length (2..kMaxLength) of prefix p followed by y.
  std::array<std::array<uint8_t, 256>, 256> prefix_length{};
  // First bytes whose length other evidence settled; the fit leaves them.
  std::array<bool, 256> pinned{};

  LengthModel() { length.fill(1); }

  // Length of the instruction at p; avail bytes are readable from p (>= 1).
  // The result may exceed avail: the instruction is cut by the end of its run.
  int32_t At(const uint8_t* p, uint64_t avail) const {
    if (!prefix[p[0]]) return length[p[0]];
    if (avail < 2) return 2;
    return prefix_length[p[0]][p[1]];
  }

  // Makes p a prefix whose instructions are p plus the instruction opened by
  // the second byte, cut to kMaxLength.
  void MakePrefix(uint8_t p) {
    prefix[p] = true;
    for (int y = 0; y < 256; ++y)
      prefix_length[p][y] = static_cast<uint8_t>(length[y] + 1 > kMaxLength ? kMaxLength : length[y] + 1);
  }
};

}  // namespace evidence
