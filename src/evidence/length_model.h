#pragma once

// How long an instruction is, as the evidence engine models it: a length of
// 1..4 bytes per first byte, or, for a prefix byte, a total length of 2..4
// per second byte (the prefix selects a table of instructions of its own).
// Decoding with the model is all any component needs to split bytes into
// instructions.

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace evidence {

constexpr int32_t kMaxLength = 4;

struct LengthModel {
  // 1..kMaxLength; for a prefix, its most common total length (what a prefix
  // cut off before its second byte is taken to be).
  std::array<uint8_t, 256> length{};
  // First bytes whose length other evidence settled; the fit leaves them.
  std::array<bool, 256> pinned{};
  // For a prefix: total length (2..kMaxLength) per second byte; empty for
  // every other first byte.
  std::array<std::vector<uint8_t>, 256> prefixed;
  // How the length fit codes the operand bytes of the longest instructions:
  // in roles of their own, or in those of the shorter instructions (see the
  // length fit). Decoding does not depend on it.
  bool shared_roles = false;
  // Or in conditioned roles: each opcode byte in the context of the opcode
  // before it, each operand byte by its opcode and position (see the length
  // fit). Decoding does not depend on it.
  bool conditioned_roles = false;

  LengthModel() { length.fill(1); }

  bool IsPrefix(uint8_t x) const { return !prefixed[x].empty(); }

  // A prefix table that reads each second byte's instruction as the model
  // reads it alone, one byte longer: the table a one-byte opcode before any
  // instruction would have.
  std::vector<uint8_t> FollowTable() const {
    std::vector<uint8_t> table(256);
    for (size_t y = 0; y < 256; ++y) table[y] = static_cast<uint8_t>(std::min<int32_t>(1 + length[y], kMaxLength));
    return table;
  }

  // Length of the instruction at p, of which avail >= 1 bytes are readable.
  // The result may exceed avail: the instruction is then cut by the end of
  // its run.
  int32_t At(const uint8_t* p, uint32_t avail) const {
    const std::vector<uint8_t>& table = prefixed[p[0]];
    if (table.empty() || avail < 2) return length[p[0]];
    return table[p[1]];
  }
};

}  // namespace evidence
