// The length fit on a hand-built program of one-, two- and three-byte
// instructions in which one two-byte instruction is mostly followed by the same
// two-byte instruction with the same operands (a compiler's idiom). With roles
// of their own for 4-byte operand bytes, the pair codes as one 4-byte
// instruction in fewer bits; with those bytes in the shorter roles, the fit
// keeps the true lengths. And one in which one-byte instructions have favourite
// successors, which roles conditioned on the opcode before keep apart, and
// split again where the plain roles merged them. The adaptive code of a
// sequence added after another is the code of both less that of the first.

#include "evidence/length_fit.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

namespace {

using namespace evidence;

constexpr uint8_t kPlainFirst = 0x10;  // 24 one-byte opcodes
constexpr uint8_t kTwoFirst = 0x30;    // 24 two-byte opcodes
constexpr uint8_t kLongFirst = 0x50;   // 12 three-byte opcodes
constexpr uint8_t kIdiom = kTwoFirst;  // followed by kIdiomNext most of the time
constexpr uint8_t kIdiomNext = kTwoFirst + 1;

struct Program {
  LengthModel truth;
  std::vector<uint8_t> bytes;
};

Program MakeProgram(uint32_t seed) {
  Program p;
  for (int x = 0; x < 24; ++x) p.truth.length[kTwoFirst + x] = 2;
  for (int x = 0; x < 12; ++x) p.truth.length[kLongFirst + x] = 3;
  std::mt19937 rng(seed);
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  while (p.bytes.size() < 40000) {
    const uint32_t kind = pick(100);
    if (kind < 40) {
      p.bytes.push_back(static_cast<uint8_t>(kPlainFirst + pick(24)));
    } else if (kind < 75) {
      const uint8_t x = static_cast<uint8_t>(kTwoFirst + pick(24));
      p.bytes.push_back(x);
      p.bytes.push_back(static_cast<uint8_t>(pick(64)));
      if (x == kIdiom && pick(4) != 0) {
        p.bytes.push_back(kIdiomNext);
        p.bytes.push_back(0);
      }
    } else {
      p.bytes.push_back(static_cast<uint8_t>(kLongFirst + pick(12)));
      p.bytes.push_back(static_cast<uint8_t>(pick(256)));
      p.bytes.push_back(static_cast<uint8_t>(0x80 + pick(16)));  // addresses in a few pages
    }
  }
  return p;
}

int32_t WrongLengths(const LengthModel& fitted, const LengthModel& truth) {
  int32_t wrong = 0;
  for (int x = kPlainFirst; x < kLongFirst + 12; ++x) wrong += fitted.length[x] != truth.length[x];
  return wrong;
}

TEST(LengthFit, SharedRolesKeepAnIdiomApart) {
  const Program p = MakeProgram(7);
  const std::vector<Span> spans{{p.bytes.data(), static_cast<uint32_t>(p.bytes.size())}};
  LengthModel own = p.truth;
  const LengthFit merged = FitLengths(spans, own);
  EXPECT_EQ(merged.model.length[kIdiom], 4);

  LengthModel shared = p.truth;
  shared.shared_roles = true;
  const LengthFit kept = FitLengths(spans, shared);
  EXPECT_EQ(WrongLengths(kept.model, p.truth), 0);
  EXPECT_TRUE(kept.model.shared_roles);
}

// A program whose one-byte instructions each have a favourite successor, a
// one-byte instruction too, as compiled code does (a load before an add, a
// push after a pop): with roles that ignore what came before, reading such a
// pair as one two-byte instruction codes the pair's second byte in an operand
// role that learns it, in fewer bits than the opcode role can.
Program MakeSequencedProgram(uint32_t seed) {
  Program p;
  for (int x = 0; x < 24; ++x) p.truth.length[kTwoFirst + x] = 2;
  for (int x = 0; x < 12; ++x) p.truth.length[kLongFirst + x] = 3;
  std::mt19937 rng(seed);
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::array<uint8_t, 24> favourite{};
  for (auto& f : favourite) f = static_cast<uint8_t>(kPlainFirst + pick(24));
  uint8_t last = kPlainFirst;
  while (p.bytes.size() < 40000) {
    const uint32_t kind = pick(100);
    if (last >= kPlainFirst && last < kPlainFirst + 24 && pick(10) < 7) {
      last = favourite[last - kPlainFirst];
      p.bytes.push_back(last);
    } else if (kind < 50) {
      last = static_cast<uint8_t>(kPlainFirst + pick(24));
      p.bytes.push_back(last);
    } else if (kind < 80) {
      last = static_cast<uint8_t>(kTwoFirst + pick(24));
      p.bytes.insert(p.bytes.end(), {last, static_cast<uint8_t>(pick(64))});
    } else {
      last = static_cast<uint8_t>(kLongFirst + pick(12));
      p.bytes.insert(p.bytes.end(), {last, static_cast<uint8_t>(pick(256)), static_cast<uint8_t>(0x80 + pick(16))});
    }
  }
  return p;
}

// From the true lengths, the fit with plain roles reads some favourite pairs
// as one instruction; with conditioned roles, where a pair's second byte is
// coded in the context of its first either way, it keeps every length.
TEST(LengthFit, ConditionedRolesKeepFavouriteSuccessorsApart) {
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    const Program p = MakeSequencedProgram(seed);
    const std::vector<Span> spans{{p.bytes.data(), static_cast<uint32_t>(p.bytes.size())}};
    const LengthFit plain = FitLengths(spans, p.truth);
    int32_t merged = 0;
    for (int x = kPlainFirst; x < kPlainFirst + 24; ++x) merged += plain.model.length[x] > 1;
    EXPECT_GT(merged, 0);
    LengthModel start = p.truth;
    start.conditioned_roles = true;
    const LengthFit conditioned = FitLengths(spans, start);
    EXPECT_EQ(WrongLengths(conditioned.model, p.truth), 0);
    EXPECT_TRUE(conditioned.model.conditioned_roles);
  }
}

// The favourite pairs the plain fit reads as one instruction come apart
// again when the conditioned roles may only shorten, and nothing is
// lengthened on the way.
TEST(LengthFit, ShortenedLengthsSplitTheMergedPairs) {
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    const Program p = MakeSequencedProgram(seed);
    const std::vector<Span> spans{{p.bytes.data(), static_cast<uint32_t>(p.bytes.size())}};
    const LengthModel merged = FitLengths(spans, p.truth).model;
    ASSERT_GT(WrongLengths(merged, p.truth), 0);
    const LengthModel shortened = ShortenedLengths(spans, merged);
    EXPECT_EQ(WrongLengths(shortened, p.truth), 0);
    for (int x = 0; x < 256; ++x) EXPECT_LE(shortened.length[x], merged.length[x]) << x;
    EXPECT_FALSE(shortened.conditioned_roles);
  }
}

TEST(LengthFit, TheCodeOfValuesAddedIsTheDifferenceOfTheWholeCodes) {
  std::mt19937 rng(9);
  for (int trial = 0; trial < 20; ++trial) {
    std::array<int64_t, 256> base{}, both{};
    int64_t base_total = 0;
    for (int k = static_cast<int>(rng() % 300); k > 0; --k) {
      const uint8_t v = static_cast<uint8_t>(rng() % 40);
      ++base[v];
      ++base_total;
    }
    std::vector<std::pair<uint8_t, int64_t>> added;
    both = base;
    for (int v = 0; v < 256; v += 1 + static_cast<int>(rng() % 30)) {
      const int64_t count = 1 + static_cast<int64_t>(rng() % 5);
      added.emplace_back(static_cast<uint8_t>(v), count);
      both[static_cast<size_t>(v)] += count;
    }
    EXPECT_NEAR(AdaptiveCodeBitsAfter(base, base_total, added), AdaptiveCodeBits(both) - AdaptiveCodeBits(base), 1e-6);
  }
}

}  // namespace
