#include "evidence/target_alignment.h"

#include <cmath>

namespace evidence {

namespace {

// Only a target this close ahead tests a length: the further it is, the more
// other opcodes' errors lie between.
constexpr uint32_t kWindow = 24;
// A sign test: of the occurrences where exactly one of two lengths lands,
// the winner's excess in standard deviations of a fair coin.
constexpr double kSignZ = 2.5;

}  // namespace

std::array<uint8_t, 256> AlignLengthsToTargets(const std::vector<Image>& images, const LengthModel& model,
                                               const FlowResult& flow, bool big_endian, bool in_code) {
  // wins[x][a][b]: occurrences of x where length a lands on the target and b does not.
  std::array<std::array<std::array<int64_t, kMaxLength + 1>, kMaxLength + 1>, 256> wins{};
  std::vector<uint8_t> is_target;
  for (const Image& image : images) {
    // Every offset a transfer names, start or not: the model's own decoding
    // must not decide which targets count.
    is_target.assign(image.size, 0);
    for (uint32_t i = 0; i < image.size; ++i) {
      if (!CountedStart(image, i, in_code)) continue;
      const uint8_t x = image.bytes[i];
      const int64_t t = OperandTarget(image, i, model.length[x], flow.opcodes[x], big_endian);
      if (t >= 0 && !(image.flags[static_cast<size_t>(t)] & kFill)) is_target[static_cast<size_t>(t)] = 1;
    }
    uint32_t next_target = 0;  // the first target after the current offset, or image.size
    for (uint32_t i = 0; i < image.size; ++i) {
      if (next_target <= i) {
        next_target = i + 1;
        while (next_target < image.size && !is_target[next_target]) ++next_target;
      }
      // A copy of shared content is one more copy, not one more test.
      if (!CountedStart(image, i, in_code) || (image.flags[i] & kRepeat)) continue;
      const uint8_t x = image.bytes[i];
      if (model.IsPrefix(x) || model.pinned[x] || flow.opcodes[x].operand != OperandKind::kNone) continue;
      if (next_target >= image.size || next_target - i > kWindow) continue;
      std::array<bool, kMaxLength + 1> landed{};
      for (int32_t l = 1; l <= kMaxLength; ++l) {
        uint32_t p = i + static_cast<uint32_t>(l);
        while (p < next_target && !(image.flags[p] & kFill)) p += static_cast<uint32_t>(model.At(image.bytes + p, image.size - p));
        landed[static_cast<size_t>(l)] = p == next_target;
      }
      for (size_t a = 1; a <= kMaxLength; ++a)
        for (size_t b = 1; b <= kMaxLength; ++b) wins[x][a][b] += landed[a] && !landed[b];
    }
  }
  // A length replaces the model's when, on the occurrences where only one of
  // the two lands, it is the one far more often than a coin would be, and no
  // other length beats it so.
  const auto beats = [&](int x, int32_t a, int32_t b) {
    const double won = static_cast<double>(wins[static_cast<size_t>(x)][static_cast<size_t>(a)][static_cast<size_t>(b)]);
    const double lost = static_cast<double>(wins[static_cast<size_t>(x)][static_cast<size_t>(b)][static_cast<size_t>(a)]);
    return won - lost >= kSignZ * std::sqrt(won + lost) && won > 0.0;
  };
  std::array<uint8_t, 256> fixed{};
  for (int x = 0; x < 256; ++x) {
    const int32_t current = model.length[static_cast<size_t>(x)];
    int32_t chosen = 0;
    for (int32_t a = 1; a <= kMaxLength; ++a) {
      if (a == current || !beats(x, a, current)) continue;
      bool beaten = false;
      for (int32_t b = 1; b <= kMaxLength; ++b) beaten |= b != a && beats(x, b, a);
      if (beaten) continue;
      // Two lengths that beat the model and not each other land on the same
      // occurrences: the shorter's decoding runs through the longer's end.
      // The longer explains them without that coincidence of operand bytes
      // decoding to instructions that end exactly there.
      chosen = a;
    }
    if (chosen > 0) fixed[static_cast<size_t>(x)] = static_cast<uint8_t>(chosen);
  }
  return fixed;
}

}  // namespace evidence
