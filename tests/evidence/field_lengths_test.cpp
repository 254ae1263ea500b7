// Lengths of rarely seen opcodes from the opcode field that predicts the
// known lengths: taken when the lengths follow a field, the most common length
// when they follow none but most opcodes share one, none when they spread.

#include "evidence/field_lengths.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace evidence;

TEST(FieldLengths, GuessesFromTheFieldTheKnownLengthsFollow) {
  // Lengths decided by bits 2-3 of the opcode; every fifth opcode unknown,
  // and a few known ones fitted wrongly.
  LengthModel truth, fitted;
  std::array<bool, 256> known{}, unknown{};
  std::mt19937 rng(3);
  for (int x = 0; x < 256; ++x) {
    truth.length[x] = static_cast<uint8_t>(1 + ((x >> 2) & 3));
    fitted.length[x] = rng() % 20 == 0 ? static_cast<uint8_t>(1 + rng() % 4) : truth.length[x];
    (x % 5 == 0 ? unknown : known)[x] = x % 3 != 0;  // not every byte is an opcode
  }
  const FieldLengths field = GuessLengthsByField(fitted, known, unknown);
  EXPECT_EQ(field.mask, 0x0C);
  EXPECT_NE(field.common, 0);
  for (int x = 0; x < 256; ++x) {
    if (unknown[x]) EXPECT_EQ(field.length[x], truth.length[x]) << x;
    else EXPECT_EQ(field.length[x], 0) << x;
  }
}

TEST(FieldLengths, LeavesLengthsThatFollowNoFieldAlone) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    LengthModel fitted;
    std::array<bool, 256> known{}, unknown{};
    std::mt19937 rng(seed);
    for (int x = 0; x < 256; ++x) {
      fitted.length[x] = static_cast<uint8_t>(1 + rng() % 4);
      const uint32_t role = rng() % 4;  // about 120 known opcodes, 60 unknown
      known[x] = role < 2;
      unknown[x] = role == 2;
    }
    const FieldLengths field = GuessLengthsByField(fitted, known, unknown);
    EXPECT_EQ(field.mask, 0) << seed;
    EXPECT_EQ(field.common, 0) << seed;
    EXPECT_EQ(field.group_mask, 0) << seed;
    for (int x = 0; x < 256; ++x) EXPECT_EQ(field.length[x] | field.group_length[x], 0) << seed << " " << x;
  }
}

// A dense instruction set: one-byte opcodes but for two columns of the map,
// with a quarter of the known one-byte opcodes fitted longer (idioms read as
// one instruction). The field predicts too little over the most common
// length to guess by, yet its groups still give the wrongly fitted opcodes
// their length, and an unknown opcode the length its group agrees on.
TEST(FieldLengths, MarksTheLengthsThatBreakTheFieldEvenWhenItIsTooWeakToGuessBy) {
  LengthModel truth, fitted;
  std::array<bool, 256> known{}, unknown{};
  std::mt19937 rng(5);
  for (int x = 0; x < 256; ++x) {
    truth.length[x] = (x & 7) == 6 ? 2 : (x & 7) == 1 && x < 0x40 ? 3 : 1;
    fitted.length[x] = truth.length[x] == 1 && rng() % 4 == 0 ? static_cast<uint8_t>(2 + rng() % 3) : truth.length[x];
    known[x] = x % 7 != 0;
    unknown[x] = !known[x];
  }
  const FieldLengths field = GuessLengthsByField(fitted, known, unknown);
  EXPECT_EQ(field.mask, 0);
  ASSERT_NE(field.group_mask, 0);
  int32_t broken = 0, marked = 0, guessed = 0, right = 0;
  for (int x = 0; x < 256; ++x) {
    if (unknown[x] && field.length[x] != 0) {
      ++guessed;
      right += field.length[x] == truth.length[x];
    }
    if (!known[x] || fitted.length[x] == truth.length[x]) continue;
    ++broken;
    marked += field.group_length[x] == truth.length[x];
  }
  EXPECT_GE(4 * marked, 3 * broken) << marked << " of " << broken;
  // The unknown opcodes whose group agrees take its length, and it is right.
  EXPECT_GE(guessed, 10);
  EXPECT_GE(10 * right, 9 * guessed) << right << " of " << guessed;
}

TEST(FieldLengths, WithoutAFieldFallsBackOnTheLengthMostOpcodesShare) {
  // A dense instruction set: two thirds of the opcodes one byte long, the
  // rest of random lengths, in no field. Too few known opcodes say nothing.
  for (uint32_t seed : {1u, 2u, 3u}) {
    LengthModel fitted;
    std::array<bool, 256> known{}, unknown{}, few{};
    std::mt19937 rng(seed);
    for (int x = 0; x < 256; ++x) {
      fitted.length[x] = rng() % 3 != 0 ? 1 : static_cast<uint8_t>(2 + rng() % 3);
      known[x] = rng() % 4 != 0;
      unknown[x] = !known[x];
      few[x] = known[x] && x < 12;
    }
    const FieldLengths field = GuessLengthsByField(fitted, known, unknown);
    EXPECT_EQ(field.mask, 0) << seed;
    EXPECT_EQ(field.common, 1) << seed;
    EXPECT_EQ(GuessLengthsByField(fitted, few, unknown).common, 0) << seed;
  }
}

}  // namespace
