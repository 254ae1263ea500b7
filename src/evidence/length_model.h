#pragma once

// How long an instruction is, as the evidence engine models it: a length of
// 1..4 bytes per first byte. Decoding with the model is all any component
// needs to split bytes into instructions.

#include <array>
#include <cstdint>

namespace evidence {

constexpr int32_t kMaxLength = 4;

struct LengthModel {
  std::array<uint8_t, 256> length{};  // 1..kMaxLength
  // First bytes whose length other evidence settled; the fit leaves them.
  std::array<bool, 256> pinned{};

  LengthModel() { length.fill(1); }

  // Length of the instruction at p. The result may exceed the bytes left:
  // the instruction is then cut by the end of its run.
  int32_t At(const uint8_t* p) const { return length[p[0]]; }
};

}  // namespace evidence
