// Lengths against control-flow targets, on a hand-built program: one opcode's
// length is wrong in the model, and the targets of real branches must show
// which length it has, without touching the lengths that are right.

#include "evidence/target_alignment.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace evidence;

constexpr uint8_t kPlainFirst = 0x10;  // 32 one-byte opcodes
constexpr uint8_t kLongFirst = 0x40;   // 8 three-byte opcodes
constexpr uint8_t kTwo = 0x50;         // two bytes; the model gets it wrong
constexpr uint8_t kBranch = 0x60;      // two bytes, a displacement to a start

struct Program {
  LengthModel truth;
  std::vector<uint8_t> bytes;
};

Program MakeProgram(uint32_t seed) {
  Program p;
  // Bytes the program never starts with are two bytes long, so that an
  // operand byte read as an opcode does not always fall back into step.
  p.truth.length.fill(2);
  for (int x = 0; x < 32; ++x) p.truth.length[kPlainFirst + x] = 1;
  for (int x = 0; x < 8; ++x) p.truth.length[kLongFirst + x] = 3;

  std::mt19937 rng(seed);
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::vector<uint32_t> starts, branches;
  while (p.bytes.size() < 16000) {
    starts.push_back(static_cast<uint32_t>(p.bytes.size()));
    const uint32_t kind = pick(100);
    if (kind < 50) {
      p.bytes.push_back(static_cast<uint8_t>(kPlainFirst + pick(32)));
    } else if (kind < 75) {
      p.bytes.insert(p.bytes.end(), {static_cast<uint8_t>(kLongFirst + pick(8)), static_cast<uint8_t>(pick(256)),
                                     static_cast<uint8_t>(pick(256))});
    } else if (kind < 85) {
      p.bytes.insert(p.bytes.end(), {kTwo, static_cast<uint8_t>(pick(256))});
    } else {
      branches.push_back(static_cast<uint32_t>(p.bytes.size()));
      p.bytes.insert(p.bytes.end(), {kBranch, 0});
    }
  }
  for (uint32_t at : branches) {
    const int64_t next = at + 2;
    std::vector<uint32_t> reach;
    for (uint32_t s : starts)
      if (s - next >= -100 && s - next <= 100) reach.push_back(s);
    p.bytes[at + 1] = static_cast<uint8_t>(static_cast<int8_t>(reach[pick(static_cast<uint32_t>(reach.size()))] - next));
  }
  return p;
}

TEST(TargetAlignment, TargetsGiveTheWrongOpcodeItsLengthAndLeaveTheOthers) {
  FlowResult flow;
  flow.opcodes[kBranch].operand = OperandKind::kRelative;
  flow.opcodes[kBranch].operand_offset = 1;
  flow.opcodes[kBranch].operand_bytes = 1;
  for (const uint8_t wrong : {uint8_t{1}, uint8_t{3}, uint8_t{4}}) {
    SCOPED_TRACE(static_cast<int>(wrong));
    const Program p = MakeProgram(wrong);
    LengthModel model = p.truth;
    model.length[kTwo] = wrong;
    std::vector<Image> images(1);
    Image& image = images[0];
    image.bytes = p.bytes.data();
    image.size = static_cast<uint32_t>(p.bytes.size());
    image.flags.assign(image.size, 0);
    SweepStarts(image, model);

    const auto fixed = AlignLengthsToTargets(images, model, flow, false, false);
    for (int x = 0; x < 256; ++x) EXPECT_EQ(fixed[static_cast<size_t>(x)], x == kTwo ? 2 : 0) << x;
  }
}

}  // namespace
