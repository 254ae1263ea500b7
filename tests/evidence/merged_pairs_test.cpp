// Two instructions read as one: a compare-like opcode that precedes a known
// branch in most of its occurrences, read by the model as one 4-byte
// instruction with it, is cut back to its own length; too few occurrences cut
// nothing. A pair of one-byte instructions read as one is split where the
// hidden opcode is followed as it is elsewhere, and a true immediate operand
// is not; where the opcode field says shorter, an idiom's fixed next
// instruction is enough.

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

// One image of the bytes, swept with the model.
std::vector<Image> SweptImages(const std::vector<uint8_t>& bytes, const LengthModel& model) {
  std::vector<Image> images(1);
  Image& image = images[0];
  image.bytes = bytes.data();
  image.size = static_cast<uint32_t>(bytes.size());
  image.flags.assign(image.size, 0);
  SweepStarts(image, model);
  return images;
}

// The same, all of it the code map.
std::vector<Image> SweptCode(const std::vector<uint8_t>& bytes, const LengthModel& model) {
  std::vector<Image> images = SweptImages(bytes, model);
  for (uint8_t& f : images[0].flags) f |= kCode;
  return images;
}

std::array<uint8_t, 256> CutsOn(const std::vector<uint8_t>& bytes) {
  LengthModel model;
  model.length[kCompare] = 4;  // merged with the branch after it
  model.length[kBranch] = 2;
  FlowResult flow;
  flow.opcodes[kBranch].operand = OperandKind::kRelative;
  flow.opcodes[kBranch].operand_offset = 1;
  flow.opcodes[kBranch].operand_bytes = 1;
  return FindMergedPairs(SweptImages(bytes, model), model, flow, false);
}

TEST(MergedPairs, CutsAnOpcodeThatSwallowsAKnownBranch) {
  const auto cut = CutsOn(MakeProgram(200));
  for (int x = 0; x < 256; ++x) EXPECT_EQ(cut[static_cast<size_t>(x)], x == kCompare ? 2 : 0) << x;
  for (uint8_t c : CutsOn(MakeProgram(3))) EXPECT_EQ(c, 0);
}

// One-byte opcodes, each mostly followed by one of its own three favourites
// (as compiled code's opcodes are), with two kinds of unit among them: the
// idiom "A B", where B is one of the plain opcodes and goes on as B does
// elsewhere, and "I n", a two-byte instruction whose immediate n is any
// byte, often the value of a plain opcode, followed by a plain opcode
// chosen as usual. The model reads both as two bytes long: A is split to one
// byte, I is not, and nothing is when the idiom is seen once (its few bits
// saved are no evidence).
TEST(MergedPairs, SplitsAPairWhoseHiddenOpcodeIsFollowedAsElsewhere) {
  constexpr uint8_t kIdiom = 0x60, kImmediate = 0x61;
  for (int32_t idioms : {300, 1}) {
    SCOPED_TRACE(idioms);
    std::mt19937 rng(3);
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    std::vector<uint8_t> bytes;
    uint8_t last = kPlainFirst;
    // The plain opcode after last: one of its three favourites nine times in ten.
    const auto plain_after = [&](uint8_t previous) {
      const uint32_t base = previous - kPlainFirst;
      return static_cast<uint8_t>(kPlainFirst + (pick(10) != 0 ? (base * 7 + pick(3)) % 32 : pick(32)));
    };
    int32_t placed = 0;
    while (bytes.size() < 30000) {
      const uint32_t kind = pick(100);
      if (kind < 3 && placed < idioms) {
        bytes.push_back(kIdiom);
        last = plain_after(last);
        bytes.push_back(last);
        ++placed;
      } else if (kind < 6) {
        bytes.insert(bytes.end(), {kImmediate, static_cast<uint8_t>(pick(256))});
      } else {
        last = plain_after(last);
        bytes.push_back(last);
      }
    }
    LengthModel model;
    for (int x = 0; x < 32; ++x) model.length[kPlainFirst + x] = 1;
    model.length[kIdiom] = model.length[kImmediate] = 2;
    std::vector<Image> images = SweptCode(bytes, model);  // the whole program is the code map
    std::array<bool, 256> candidates{};
    candidates[kIdiom] = candidates[kImmediate] = true;
    const auto split = SplitBySuccessors(images, model, candidates, {}).length;
    EXPECT_EQ(split[kIdiom], idioms > 1 ? 1 : 0);
    EXPECT_EQ(split[kImmediate], 0);
  }
}

// The weaker split where the opcode field says shorter, on the same kind of
// program: the idiom "A B" with B an opcode seen nowhere else (what follows
// it says nothing either way), "I n" with n any byte, and "K c" with c a
// fixed plain opcode whose followers here are not its own. All are read two
// bytes long, in a group of one-byte opcodes. Only A is split, and only with
// the field: an idiom's fixed next instruction, where an operand varies or is
// followed unlike the opcode it equals.
TEST(MergedPairs, SplitsAnIdiomToTheLengthOfItsFieldsGroup) {
  constexpr uint8_t kIdiom = 0x60, kImmediate = 0x61, kConstant = 0x62, kHidden = 0x70;
  std::mt19937 rng(5);
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const auto plain_after = [&](uint8_t previous) {
    const uint32_t base = previous - kPlainFirst;
    return static_cast<uint8_t>(kPlainFirst + (pick(10) != 0 ? (base * 7 + pick(3)) % 32 : pick(32)));
  };
  std::vector<uint8_t> bytes;
  uint8_t last = kPlainFirst;
  while (bytes.size() < 30000) {
    const uint32_t kind = pick(100);
    if (kind < 3)
      bytes.insert(bytes.end(), {kIdiom, kHidden});
    else if (kind < 6)
      bytes.insert(bytes.end(), {kImmediate, static_cast<uint8_t>(pick(256))});
    else if (kind < 9)
      bytes.insert(bytes.end(), {kConstant, kPlainFirst});
    last = plain_after(kind < 9 ? static_cast<uint8_t>(kPlainFirst + pick(32)) : last);
    bytes.push_back(last);
  }
  LengthModel model;
  for (int x = 0; x < 32; ++x) model.length[kPlainFirst + x] = 1;
  model.length[kIdiom] = model.length[kImmediate] = model.length[kConstant] = 2;
  std::vector<Image> images = SweptCode(bytes, model);
  std::array<bool, 256> candidates{};
  candidates[kIdiom] = candidates[kImmediate] = candidates[kConstant] = true;
  std::array<uint8_t, 256> field_length{};
  field_length[kIdiom] = field_length[kImmediate] = field_length[kConstant] = 1;
  const Splits with_field = SplitBySuccessors(images, model, candidates, field_length);
  for (uint8_t x : {kIdiom, kImmediate, kConstant}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(with_field.length[x], x == kIdiom ? 1 : 0);
    EXPECT_EQ(with_field.to_field[x], x == kIdiom);
    EXPECT_EQ(SplitBySuccessors(images, model, candidates, {}).length[x], 0);
  }
}

// An idiom whose second instruction is also written alone: "A c", c a plain
// opcode followed here as it is elsewhere. Beside it, "K c2" alike but in a
// group the opcode field gives two bytes (an operand that equals an opcode;
// what follows it cannot tell), "L d" with d a constant displacement that
// always names the instruction after the d one-byte instructions that follow
// it (a loop), and "I n n" with n any byte, which keeps starts as sparse as
// in code. The first three are read two bytes long. Only A is split, to one
// byte.
TEST(MergedPairs, SplitsTheFirstInstructionOfAnIdiomToOneByte) {
  constexpr uint8_t kIdiom = 0x60, kImmediate = 0x61, kConstant = 0x62, kLoop = 0x63;
  constexpr uint8_t kSecond = kPlainFirst + 3, kOperand = kPlainFirst, kDisplacement = kPlainFirst + 4;
  std::mt19937 rng(7);
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  uint8_t last = kPlainFirst;
  const auto plain = [&](std::vector<uint8_t>& bytes) {
    const uint32_t base = last - kPlainFirst;
    last = static_cast<uint8_t>(kPlainFirst + (pick(10) != 0 ? (base * 7 + pick(3)) % 32 : pick(32)));
    bytes.push_back(last);
  };
  std::vector<uint8_t> bytes;
  while (bytes.size() < 40000) {
    const uint32_t kind = pick(100);
    if (kind < 3) {
      bytes.insert(bytes.end(), {kIdiom, kSecond});
      last = kSecond;
    } else if (kind < 6) {
      bytes.insert(bytes.end(), {kConstant, kOperand});
      last = kOperand;
    } else if (kind < 9) {
      bytes.insert(bytes.end(), {kLoop, kDisplacement});
      last = kDisplacement;
      for (uint32_t k = 0; k < kDisplacement; ++k) plain(bytes);
    } else if (kind < 80) {
      bytes.insert(bytes.end(), {kImmediate, static_cast<uint8_t>(pick(256)), static_cast<uint8_t>(pick(256))});
    }
    plain(bytes);
  }
  LengthModel model;
  for (int x = 0; x < 32; ++x) model.length[kPlainFirst + x] = 1;
  model.length[kIdiom] = model.length[kConstant] = model.length[kLoop] = 2;
  model.length[kImmediate] = 3;
  std::vector<Image> images = SweptCode(bytes, model);
  std::array<bool, 256> candidates{};
  for (uint8_t x : {kIdiom, kImmediate, kConstant, kLoop}) candidates[x] = true;
  std::array<uint8_t, 256> field_length{};
  field_length[kConstant] = 2;
  const Splits split = SplitBySuccessors(images, model, candidates, field_length);
  for (uint8_t x : {kIdiom, kImmediate, kConstant, kLoop}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(split.length[x], x == kIdiom ? 1 : 0);
    EXPECT_EQ(split.idiom[x], x == kIdiom);
  }
}

}  // namespace

// A selector byte the fit read as a prefix of whatever follows it, beside a
// true prefix whose two-byte instructions take an extra displacement byte.
// Both tables decode the bytes right; only the selector's is "one more than
// the instruction after me" throughout, and only where it is seen often
// enough.
TEST(MergedPairs, ReadsASelectorFittedAsAPrefixAsAOneByteOpcode) {
  constexpr uint8_t kSelector = 0x70, kPrefix = 0x71, kTwoFirst = 0x30;  // 8 two-byte opcodes
  const auto run = [&](int32_t prefixed) {
    std::mt19937 rng(5);
    std::vector<uint8_t> bytes;
    const auto instruction = [&](std::vector<uint8_t>& out, bool displaced) {
      if (rng() % 3 == 0) {
        out.insert(out.end(), {static_cast<uint8_t>(kTwoFirst + rng() % 8), static_cast<uint8_t>(rng())});
        if (displaced) out.push_back(static_cast<uint8_t>(rng()));
      } else {
        out.push_back(static_cast<uint8_t>(kPlainFirst + rng() % 32));
      }
    };
    for (int32_t k = 0; k < prefixed; ++k) {
      for (uint32_t n = rng() % 5; n > 0; --n) instruction(bytes, false);
      const bool selector = k % 2 == 0;
      bytes.push_back(selector ? kSelector : kPrefix);
      instruction(bytes, !selector);
    }
    LengthModel model;
    for (int x = 0; x < 8; ++x) model.length[kTwoFirst + x] = 2;
    for (uint8_t p : {kSelector, kPrefix}) {
      model.prefixed[p].assign(256, 2);
      model.length[p] = 2;
      for (int x = 0; x < 8; ++x) model.prefixed[p][kTwoFirst + x] = p == kSelector ? 3 : 4;
    }
    std::vector<Image> images = SweptCode(bytes, model);
    std::array<bool, 256> candidates{};
    candidates.fill(true);
    return UnprefixedOpcodes(images, model, candidates);
  };
  const std::array<bool, 256> often = run(400), rarely = run(10);
  for (int x = 0; x < 256; ++x) {
    EXPECT_EQ(often[static_cast<size_t>(x)], x == kSelector) << x;
    EXPECT_FALSE(rarely[static_cast<size_t>(x)]) << x;
  }
}

// A prefix the fit read as a one-byte opcode, with its four second bytes read
// as opcodes that start instructions nowhere else, beside an idiom's first
// instruction whose one second instruction is never written alone and a
// plain opcode followed by whatever follows. Only the prefix is one, and
// only where its second bytes are seen often enough.
TEST(MergedPairs, ReadsAnOpcodeWhoseSecondBytesStartNothingElseAsAPrefix) {
  constexpr uint8_t kPrefix = 0x70, kSecondFirst = 0x80, kIdiom = 0x71, kIdiomSecond = 0x90;
  const auto run = [&](int32_t uses) {
    std::mt19937 rng(9);
    std::vector<uint8_t> bytes;
    for (int32_t k = 0; k < uses; ++k) {
      for (uint32_t n = rng() % 4; n > 0; --n) bytes.push_back(static_cast<uint8_t>(kPlainFirst + rng() % 32));
      if (k % 2 == 0) {
        bytes.insert(bytes.end(), {kPrefix, static_cast<uint8_t>(kSecondFirst + rng() % 4)});
      } else {
        bytes.insert(bytes.end(), {kIdiom, kIdiomSecond});
      }
    }
    LengthModel model;
    std::vector<Image> images = SweptCode(bytes, model);
    std::array<bool, 256> candidates{};
    candidates.fill(true);
    return PrefixesBySecondBytes(images, model, candidates);
  };
  const std::array<bool, 256> often = run(400), rarely = run(20);
  for (int x = 0; x < 256; ++x) {
    EXPECT_EQ(often[static_cast<size_t>(x)], x == kPrefix) << x;
    EXPECT_FALSE(rarely[static_cast<size_t>(x)]) << x;
  }
}
