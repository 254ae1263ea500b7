#include "evidence/merged_pairs.h"

namespace evidence {

namespace {

// Share of occurrences that must hold the inner transferring opcode: a field
// that merely happens to equal an opcode byte does so far less often.
constexpr double kMergeShare = 0.5;
// Share of occurrences in which the bytes after the target field must read as
// one complete instruction: a trailing field of the same instruction would
// read so only as often as one-byte opcodes are common.
constexpr double kTrailShare = 0.8;

}  // namespace

std::array<uint8_t, 256> FindMergedPairs(const std::vector<Image>& images, const LengthModel& model,
                                         const FlowResult& flow, bool in_code) {
  std::array<uint8_t, 256> cut{};
  const auto inner_fits = [&](uint8_t x, int32_t m, uint8_t y) {
    const FlowEvidence& outer = flow.opcodes[x];
    const FlowEvidence& inner = flow.opcodes[y];
    return inner.operand == outer.operand && model.length[y] == model.length[x] - m &&
           inner.operand_offset == outer.operand_offset - m;
  };
  std::array<std::array<int64_t, kMaxLength>, 256> inner_count{};
  std::array<int64_t, 256> count{};
  std::array<int64_t, 256> trail_count{};
  for (const Image& image : images) {
    for (uint32_t i = 0; i < image.size; ++i) {
      if (!CountedStart(image, i, in_code)) continue;
      const uint8_t x = image.bytes[i];
      const FlowEvidence& ev = flow.opcodes[x];
      if (ev.operand == OperandKind::kNone || model.length[x] < 3) continue;
      ++count[x];
      for (int32_t m = 1; m < ev.operand_offset && i + static_cast<uint32_t>(m) < image.size; ++m)
        inner_count[x][static_cast<size_t>(m)] += inner_fits(x, m, image.bytes[i + static_cast<uint32_t>(m)]);
      const uint32_t field_end = static_cast<uint32_t>(ev.operand_offset + ev.operand_bytes);
      if (field_end < static_cast<uint32_t>(model.length[x]) && i + field_end < image.size) {
        const uint8_t y = image.bytes[i + field_end];
        trail_count[x] += model.length[y] == model.length[x] - static_cast<int32_t>(field_end);
      }
    }
  }
  for (int x = 0; x < 256; ++x) {
    for (int32_t m = 1; m < kMaxLength && cut[static_cast<size_t>(x)] == 0; ++m)
      if (count[x] > 0 && inner_count[x][static_cast<size_t>(m)] >= kMergeShare * static_cast<double>(count[x]))
        cut[static_cast<size_t>(x)] = static_cast<uint8_t>(m);
    const FlowEvidence& ev = flow.opcodes[static_cast<size_t>(x)];
    if (cut[static_cast<size_t>(x)] == 0 && count[x] > 0 && trail_count[x] >= kTrailShare * static_cast<double>(count[x]))
      cut[static_cast<size_t>(x)] = static_cast<uint8_t>(ev.operand_offset + ev.operand_bytes);
  }
  return cut;
}

}  // namespace evidence
