// Control-flow classes on a hand-built program whose truth is known: real
// relative branches, a short constant operand that an idiom makes land on
// instruction starts, and an opcode whose operand always names its own
// successor.

#include "evidence/flow_classes.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace evidence;

constexpr uint8_t kPlainFirst = 0x10;  // 64 one-byte opcodes
constexpr uint8_t kLongFirst = 0x50;   // 16 three-byte opcodes
constexpr uint8_t kBranch = 0x60;      // two bytes, a displacement to a start
constexpr uint8_t kConstant = 0x61;    // two bytes, always the same small value
constexpr uint8_t kSelf = 0x62;        // two bytes, displacement 0: names its successor

struct Program {
  LengthModel model;
  std::vector<uint8_t> bytes;
};

Program MakeProgram(uint32_t seed) {
  Program p;
  for (int x = 0; x < 64; ++x) p.model.length[kPlainFirst + x] = 1;
  for (int x = 0; x < 16; ++x) p.model.length[kLongFirst + x] = 3;
  p.model.length[kBranch] = p.model.length[kConstant] = p.model.length[kSelf] = 2;

  std::mt19937 rng(seed);
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const auto plain = [&] { p.bytes.push_back(static_cast<uint8_t>(kPlainFirst + pick(64))); };
  const auto longer = [&] {
    p.bytes.push_back(static_cast<uint8_t>(kLongFirst + pick(16)));
    p.bytes.push_back(static_cast<uint8_t>(pick(256)));
    p.bytes.push_back(static_cast<uint8_t>(pick(256)));
  };
  std::vector<uint32_t> starts;
  std::vector<uint32_t> branches;
  while (p.bytes.size() < 24000) {
    starts.push_back(static_cast<uint32_t>(p.bytes.size()));
    const uint32_t kind = pick(100);
    if (kind < 55) {
      plain();
    } else if (kind < 77) {
      longer();
    } else if (kind < 87) {
      branches.push_back(static_cast<uint32_t>(p.bytes.size()));
      p.bytes.insert(p.bytes.end(), {kBranch, 0});
    } else if (kind < 94) {
      // The idiom: three one-byte instructions follow, so the constant 3
      // lands on a start; one time in ten something else follows.
      p.bytes.insert(p.bytes.end(), {kConstant, 3});
      starts.push_back(static_cast<uint32_t>(p.bytes.size()));
      plain();
      starts.push_back(static_cast<uint32_t>(p.bytes.size()));
      if (pick(10) == 0) {
        longer();
      } else {
        plain();
        starts.push_back(static_cast<uint32_t>(p.bytes.size()));
        plain();
      }
    } else {
      p.bytes.insert(p.bytes.end(), {kSelf, 0});
    }
  }
  // Branch displacements: any start within reach.
  for (uint32_t at : branches) {
    const int64_t next = at + 2;
    std::vector<uint32_t> reach;
    for (uint32_t s : starts)
      if (static_cast<int64_t>(s) - next >= -100 && static_cast<int64_t>(s) - next <= 100) reach.push_back(s);
    p.bytes[at + 1] = static_cast<uint8_t>(static_cast<int8_t>(static_cast<int64_t>(reach[pick(static_cast<uint32_t>(reach.size()))]) - next));
  }
  return p;
}

TEST(FlowClasses, TellsBranchesFromConstantsAndSelfNamingOperands) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const Program p = MakeProgram(seed);
    std::vector<Image> images(1);
    Image& image = images[0];
    image.bytes = p.bytes.data();
    image.size = static_cast<uint32_t>(p.bytes.size());
    image.flags.assign(image.size, 0);
    SweepStarts(image, p.model);

    const FlowResult flow = ClassifyFlow(images, p.model, false, Counting::kAllContent);
    EXPECT_EQ(flow.opcodes[kBranch].operand, OperandKind::kRelative);
    EXPECT_NE(flow.opcodes[kBranch].flow, FlowClass::kNone);
    // A constant that lands on starts because of what follows it, again and
    // again, is one piece of evidence, not hundreds.
    EXPECT_EQ(flow.opcodes[kConstant].flow, FlowClass::kNone);
    // Control falls through an instruction that names its own successor.
    EXPECT_FALSE(flow.opcodes[kSelf].barrier);
    EXPECT_NE(flow.opcodes[kSelf].flow, FlowClass::kJump);
    for (int x = 0; x < 64; ++x) EXPECT_EQ(flow.opcodes[kPlainFirst + x].flow, FlowClass::kNone);
  }
}

}  // namespace
