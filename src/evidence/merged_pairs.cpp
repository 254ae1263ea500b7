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
// Fewer occurrences than this cut nothing: a share of two or three is noise.
constexpr int64_t kMinOccurrences = 8;

}  // namespace

std::array<uint8_t, 256> FindMergedPairs(const std::vector<Image>& images, const LengthModel& model,
                                         const FlowResult& flow, bool in_code) {
  std::array<uint8_t, 256> cut{};
  // Whether the transferring opcode y, m bytes into an occurrence of x, is a
  // whole instruction that ends where x does (and, for a transferring x,
  // carries x's target field).
  const auto inner_fits = [&](uint8_t x, int32_t m, uint8_t y) {
    const FlowEvidence& outer = flow.opcodes[x];
    const FlowEvidence& inner = flow.opcodes[y];
    if (inner.operand == OperandKind::kNone || model.IsPrefix(y) || model.length[y] != model.length[x] - m) return false;
    return outer.operand == OperandKind::kNone ||
           (inner.operand == outer.operand && inner.operand_offset == outer.operand_offset - m);
  };
  std::array<std::array<int64_t, kMaxLength>, 256> inner_count{};
  std::array<int64_t, 256> count{};
  std::array<int64_t, 256> trail_count{};
  for (const Image& image : images) {
    for (uint32_t i = 0; i < image.size; ++i) {
      if (!CountedStart(image, i, in_code)) continue;
      const uint8_t x = image.bytes[i];
      if (model.IsPrefix(x)) continue;
      const FlowEvidence& ev = flow.opcodes[x];
      const int32_t k = model.length[x];
      // A transfer keeps the bytes up to its own target field.
      const int32_t last_cut = ev.operand == OperandKind::kNone ? k : ev.operand_offset;
      if (k < (ev.operand == OperandKind::kNone ? 2 : 3)) continue;
      ++count[x];
      for (int32_t m = 1; m < last_cut && i + static_cast<uint32_t>(m) < image.size; ++m)
        inner_count[x][static_cast<size_t>(m)] += inner_fits(x, m, image.bytes[i + static_cast<uint32_t>(m)]);
      if (ev.operand == OperandKind::kNone) continue;
      const uint32_t field_end = static_cast<uint32_t>(ev.operand_offset + ev.operand_bytes);
      if (field_end < static_cast<uint32_t>(k) && i + field_end < image.size) {
        const uint8_t y = image.bytes[i + field_end];
        trail_count[x] += model.length[y] == k - static_cast<int32_t>(field_end);
      }
    }
  }
  for (int x = 0; x < 256; ++x) {
    if (count[x] < kMinOccurrences) continue;
    for (int32_t m = 1; m < kMaxLength && cut[static_cast<size_t>(x)] == 0; ++m)
      if ( inner_count[x][static_cast<size_t>(m)] >= kMergeShare * static_cast<double>(count[x]))
        cut[static_cast<size_t>(x)] = static_cast<uint8_t>(m);
    const FlowEvidence& ev = flow.opcodes[static_cast<size_t>(x)];
    if (cut[static_cast<size_t>(x)] == 0 && ev.operand != OperandKind::kNone &&
        trail_count[x] >= kTrailShare * static_cast<double>(count[x]))
      cut[static_cast<size_t>(x)] = static_cast<uint8_t>(ev.operand_offset + ev.operand_bytes);
  }
  return cut;
}

}  // namespace evidence
