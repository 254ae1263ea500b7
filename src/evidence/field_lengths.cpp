#include "evidence/field_lengths.h"

#include <bit>
#include <cstddef>

namespace evidence {

namespace {

// A field must predict at least this share of the known lengths, and this
// much more than the most common length does: with 256 masks tried, one of
// them predicts random lengths somewhat better than the baseline by chance.
constexpr double kMinAccuracy = 0.7;
constexpr double kMinLift = 0.2;
// The group lengths need only this share of the most common length's errors
// removed (with kMinAccuracy): on random lengths the best of the 256 masks
// removes at most a quarter of them, and predicts far below kMinAccuracy.
constexpr double kMinErrorReduction = 1.0 / 3.0;
// Under such a field, an opcode to guess takes its group's length where at
// least this many clearly fitted opcodes of the group all have it, even
// without a field to guess by: a group that agrees so is seldom wrong.
constexpr int32_t kMinAgreeing = 2;
// Fewer known opcodes than this say nothing about a field.
constexpr int32_t kMinKnown = 16;
// Without a field, the most common known length is the fallback only when at
// least this share of the known opcodes have it (the one-byte instructions of
// a dense instruction set, say); lengths spread more evenly say too little.
constexpr double kMinCommonShare = 0.5;

using Counts = std::array<int32_t, kMaxLength + 1>;

// The most common length in counts, the shortest of equals; 0 when empty.
int32_t Majority(const Counts& counts) {
  int32_t best = 0;
  for (int32_t l = 1; l <= kMaxLength; ++l)
    if (counts[static_cast<size_t>(l)] > counts[static_cast<size_t>(best)]) best = l;
  return best;
}

}  // namespace

FieldLengths GuessLengthsByField(const LengthModel& model, const std::array<bool, 256>& known,
                                 const std::array<bool, 256>& guess) {
  FieldLengths result;
  Counts all{};
  int32_t n = 0;
  for (int x = 0; x < 256; ++x)
    if (known[static_cast<size_t>(x)]) {
      ++all[model.length[static_cast<size_t>(x)]];
      ++n;
    }
  if (n < kMinKnown) return result;
  // The known lengths counted per group of opcodes that agree on the mask's bits.
  const auto groups_of = [&](uint32_t mask) {
    std::array<Counts, 256> groups{};
    for (int x = 0; x < 256; ++x)
      if (known[static_cast<size_t>(x)]) ++groups[static_cast<uint32_t>(x) & mask][model.length[static_cast<size_t>(x)]];
    return groups;
  };
  // The known lengths of x's group other than x's own.
  const auto others_of = [&](const std::array<Counts, 256>& groups, uint32_t mask, int x) {
    Counts others = groups[static_cast<uint32_t>(x) & mask];
    if (known[static_cast<size_t>(x)]) --others[model.length[static_cast<size_t>(x)]];
    return others;
  };
  // Leave-one-out accuracy of a grouping: each known opcode predicted by the
  // majority of the other known opcodes in its group (of all of them when its
  // group has no other).
  const auto accuracy = [&](uint32_t mask) {
    const std::array<Counts, 256> groups = groups_of(mask);
    int32_t right = 0;
    for (int x = 0; x < 256; ++x) {
      if (!known[static_cast<size_t>(x)]) continue;
      const int32_t l = model.length[static_cast<size_t>(x)];
      Counts others = others_of(groups, mask, x);
      if (Majority(others) == 0) {
        others = all;
        --others[static_cast<size_t>(l)];
      }
      right += Majority(others) == l;
    }
    return static_cast<double>(right) / static_cast<double>(n);
  };
  result.baseline = accuracy(0);
  // Masks in order, the fewest bits first among equals.
  for (uint32_t bits = 1; bits <= 8; ++bits)
    for (uint32_t mask = 1; mask < 256; ++mask) {
      if (static_cast<uint32_t>(std::popcount(mask)) != bits) continue;
      const double a = accuracy(mask);
      if (a > result.accuracy) {
        result.accuracy = a;
        result.mask = static_cast<uint8_t>(mask);
      }
    }
  if (result.accuracy >= kMinAccuracy &&
      result.accuracy - result.baseline >= kMinErrorReduction * (1.0 - result.baseline)) {
    result.group_mask = result.mask;
    const std::array<Counts, 256> groups = groups_of(result.mask);
    for (int x = 0; x < 256; ++x)
      result.group_length[static_cast<size_t>(x)] = static_cast<uint8_t>(Majority(others_of(groups, result.mask, x)));
  }
  const int32_t common = Majority(all);
  if (result.accuracy < kMinAccuracy || result.accuracy < result.baseline + kMinLift) {
    result.mask = 0;
    result.accuracy = 0.0;
    if (all[static_cast<size_t>(common)] >= kMinCommonShare * n) result.common = static_cast<uint8_t>(common);
    if (result.group_mask == 0) return result;
    const std::array<Counts, 256> groups = groups_of(result.group_mask);
    for (int x = 0; x < 256; ++x) {
      if (!guess[static_cast<size_t>(x)]) continue;
      const Counts others = others_of(groups, result.group_mask, x);
      const int32_t l = Majority(others);
      int32_t total = 0;
      for (int32_t c : others) total += c;
      if (total >= kMinAgreeing && others[static_cast<size_t>(l)] == total)
        result.length[static_cast<size_t>(x)] = static_cast<uint8_t>(l);
    }
    return result;
  }
  result.common = static_cast<uint8_t>(common);
  const std::array<Counts, 256> groups = groups_of(result.mask);
  for (int x = 0; x < 256; ++x)
    if (guess[static_cast<size_t>(x)])
      result.length[static_cast<size_t>(x)] = static_cast<uint8_t>(Majority(groups[static_cast<uint32_t>(x) & result.mask]));
  return result;
}

}  // namespace evidence
