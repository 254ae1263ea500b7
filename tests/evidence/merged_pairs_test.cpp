// Two instructions read as one: a compare-like opcode that precedes a known
// branch in most of its occurrences, read by the model as one 4-byte
// instruction with it, is cut back to its own length; too few occurrences cut
// nothing.

#include "evidence/merged_pairs.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace evidence;

constexpr uint8_t kPlainFirst = 0x10;  // 32 one-byte opcodes
constexpr uint8_t kCompare = 0x40;     // two bytes, mostly followed by the branch
constexpr uint8_t kBranch = 0x50;      // two bytes, a displacement

std::vector<uint8_t> MakeProgram(int32_t compares) {
  std::mt19937 rng(11);
  std::vector<uint8_t> bytes;
  for (int32_t c = 0; c < compares; ++c) {
    for (uint32_t k = rng() % 6; k > 0; --k) bytes.push_back(static_cast<uint8_t>(kPlainFirst + rng() % 32));
    bytes.insert(bytes.end(), {kCompare, static_cast<uint8_t>(rng() % 256)});
    if (rng() % 4 != 0) bytes.insert(bytes.end(), {kBranch, static_cast<uint8_t>(rng() % 16)});
  }
  return bytes;
}

std::array<uint8_t, 256> CutsOn(const std::vector<uint8_t>& bytes) {
  LengthModel model;
  model.length[kCompare] = 4;  // merged with the branch after it
  model.length[kBranch] = 2;
  FlowResult flow;
  flow.opcodes[kBranch].operand = OperandKind::kRelative;
  flow.opcodes[kBranch].operand_offset = 1;
  flow.opcodes[kBranch].operand_bytes = 1;
  std::vector<Image> images(1);
  Image& image = images[0];
  image.bytes = bytes.data();
  image.size = static_cast<uint32_t>(bytes.size());
  image.flags.assign(image.size, 0);
  SweepStarts(image, model);
  return FindMergedPairs(images, model, flow, false);
}

TEST(MergedPairs, CutsAnOpcodeThatSwallowsAKnownBranch) {
  const auto cut = CutsOn(MakeProgram(200));
  for (int x = 0; x < 256; ++x) EXPECT_EQ(cut[static_cast<size_t>(x)], x == kCompare ? 2 : 0) << x;
  for (uint8_t c : CutsOn(MakeProgram(3))) EXPECT_EQ(c, 0);
}

}  // namespace
