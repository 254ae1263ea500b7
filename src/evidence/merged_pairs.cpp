#include "evidence/merged_pairs.h"

#include <algorithm>

#include "evidence/length_fit.h"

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
// A split must save this many bits per occurrence of the opcode's byte
// there, and kSplitBits in all. Pooling a true operand byte's followers with
// its value's own as an opcode saves at most about a bit per occurrence on
// the compiled corpora (a small constant that is also a common opcode); the
// pairs a merge hid save two to five.
constexpr double kSplitPoolingBits = 2.0;
constexpr double kSplitBits = 8.0;
// Share of an opcode's occurrences whose byte at its field's length must be
// one value for the weaker split: a compiler's idiom repeats one instruction
// after it (three in five on the compiled corpora and more), while the
// operands the field misplaces (a register address, the low byte of an
// immediate word) hold their most common value in at most half.
constexpr double kIdiomShare = 0.6;
// For the split to one byte, the byte after the opcode must start an
// instruction in this share of its occurrences in the code map: an opcode,
// not an operand value (zero, a register's address) that starts
// instructions only where a misread or a merge puts one.
constexpr double kOpcodeStartShare = 0.5;
// The occurrences must follow this many different two-byte contexts: one
// instruction that an image repeats (a copied routine) is one instance, and
// its second byte is the same in every copy.
constexpr int64_t kMinContexts = 2;
// Share of a prefix's instructions that must be one byte longer than the
// instruction after the prefix for it to be a one-byte opcode. The selector
// bytes the compiled corpora's fits took for prefixes read so in nine tenths
// of their instructions and more (the rest are pairs the fit merged after
// them); the true prefixes in at most 0.82, a generated prefix's table of
// random lengths in about a third.
constexpr double kUnprefixShare = 0.9;
// Byte values that must start instructions only after one opcode for it to
// be a prefix: an idiom gives one, and rare opcodes that happen to follow
// one opcode each time are seen fewer than kMinOccurrences times.
constexpr int32_t kMinSecondBytes = 3;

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

Successors SuccessorsOfStarts(const std::vector<Image>& images) {
  Successors after(256);
  for (auto& row : after) row.fill(0);
  for (const Image& image : images)
    for (uint32_t i = 0; i + 1 < image.size; ++i)
      if (CountedStart(image, i, true)) ++after[image.bytes[i]][image.bytes[i + 1]];
  return after;
}

namespace {

// Pools the (value, follower) pairs seen at one offset of x's instructions,
// each pair value << 8 | follower, sorted.
Pooling PoolPairs(const std::vector<uint16_t>& pairs, const Successors& successors, uint8_t x) {
  static const std::array<int64_t, 256> kNone{};
  Pooling pooling;
  std::vector<std::pair<uint8_t, int64_t>> here;
  for (size_t first = 0; first < pairs.size();) {
    const size_t v = pairs[first] >> 8;
    here.clear();
    size_t last = first;
    for (; last < pairs.size() && (pairs[last] >> 8) == v; ++last) {
      const uint8_t b = static_cast<uint8_t>(pairs[last] & 0xFF);
      if (here.empty() || here.back().first != b) here.emplace_back(b, 0);
      ++here.back().second;
    }
    const std::array<int64_t, 256>& own = v == x ? kNone : successors[v];
    int64_t own_total = 0;
    for (int64_t c : own) own_total += c;
    pooling.occurrences += static_cast<int64_t>(last - first);
    // Pooled less apart: the followers here coded after v's own, less coded alone.
    pooling.extra_bits += AdaptiveCodeBitsAfter(own, own_total, here) - AdaptiveCodeBitsAfter(kNone, 0, here);
    first = last;
  }
  return pooling;
}

// Lists this long are sorted by counting their 16-bit values: the same order
// as a comparison sort, in a fraction of the time on a large corpus.
constexpr size_t kCountingSortMin = size_t{1} << 14;

void SortPairs(std::vector<uint16_t>& pairs) {
  if (pairs.size() < kCountingSortMin) {
    std::sort(pairs.begin(), pairs.end());
    return;
  }
  std::vector<uint32_t> count(size_t{1} << 16, 0);
  for (uint16_t p : pairs) ++count[p];
  size_t k = 0;
  for (size_t v = 0; v < count.size(); ++v)
    for (uint32_t c = count[v]; c > 0; --c) pairs[k++] = static_cast<uint16_t>(v);
}

// What the idiom test reads of the code map: per byte value, its
// occurrences and the instructions it starts; per candidate opcode, the
// values of its second byte, how often that byte, read as a displacement
// from the opcode's end, names a start, and the two bytes before each
// occurrence.
struct IdiomCounts {
  std::array<int64_t, 256> in_code{}, starts{}, names_start{};
  std::vector<std::array<int64_t, 256>> second = std::vector<std::array<int64_t, 256>>(256);
  std::vector<std::vector<uint16_t>> before = std::vector<std::vector<uint16_t>>(256);
};

// Whether opcode x, read longer, is a one-byte instruction that a compiler's
// idiom puts before another (its second byte's pairs in after, sorted):
// - the second byte holds one value v in kIdiomShare of x's occurrences
//   (kMinOccurrences at least, after kMinContexts different contexts);
// - v starts instructions in kOpcodeStartShare of its occurrences in the
//   code map, and v's instruction (no prefix) ends inside x's length, so
//   that the split reads the same bytes as one instruction more;
// - v is followed here about as it is elsewhere: pooling the two costs at
//   most kSplitPoolingBits per occurrence (a constant operand that equals
//   an opcode is followed by whatever follows x);
// - the byte does not name an instruction start as a displacement from x's
//   end in kTrailShare of the occurrences, as a loop's constant
//   displacement does.
bool IdiomFirst(const LengthModel& model, uint8_t x, IdiomCounts& counts, const std::vector<uint16_t>& after,
                const Successors& successors) {
  std::vector<uint16_t>& contexts = counts.before[x];
  SortPairs(contexts);
  const int64_t distinct = std::unique(contexts.begin(), contexts.end()) - contexts.begin();
  const std::array<int64_t, 256>& second = counts.second[x];
  int64_t occurrences = 0;
  uint8_t value = 0;
  for (int v = 0; v < 256; ++v) {
    occurrences += second[static_cast<size_t>(v)];
    if (second[static_cast<size_t>(v)] > second[value]) value = static_cast<uint8_t>(v);
  }
  if (occurrences < kMinOccurrences || distinct < kMinContexts ||
      static_cast<double>(second[value]) < kIdiomShare * static_cast<double>(occurrences) ||
      static_cast<double>(counts.names_start[x]) >= kTrailShare * static_cast<double>(occurrences))
    return false;
  if (model.IsPrefix(value) || 1 + model.length[value] > model.length[x] ||
      static_cast<double>(counts.starts[value]) < kOpcodeStartShare * static_cast<double>(counts.in_code[value]))
    return false;
  return PoolPairs(after, successors, x).extra_bits <= kSplitPoolingBits * static_cast<double>(after.size());
}

}  // namespace

Pooling PoolSuccessors(const std::vector<Image>& images, const Successors& successors, uint8_t x, int32_t at) {
  std::vector<uint16_t> pairs;
  for (const Image& image : images)
    for (uint32_t i = 0; i + static_cast<uint32_t>(at) + 1 < image.size; ++i)
      if (image.bytes[i] == x && CountedStart(image, i, true)) {
        const uint32_t q = i + static_cast<uint32_t>(at);
        pairs.push_back(static_cast<uint16_t>(image.bytes[q] << 8 | image.bytes[q + 1]));
      }
  SortPairs(pairs);
  return PoolPairs(pairs, successors, x);
}

Splits SplitBySuccessors(const std::vector<Image>& images, const LengthModel& model,
                         const std::array<bool, 256>& candidates, const std::array<uint8_t, 256>& field_length) {
  const Successors successors = SuccessorsOfStarts(images);
  // Every candidate's pairs at every inner offset, in one pass, and what the
  // idiom test reads (see IdiomFirst), outside repeated stretches: a stretch
  // an image repeats would count one instruction as often as it repeats.
  std::vector<std::vector<uint16_t>> pairs(256 * kMaxLength);
  IdiomCounts idiom;
  for (const Image& image : images)
    for (uint32_t i = 0; i < image.size; ++i) {
      const uint8_t x = image.bytes[i];
      const bool once = (image.flags[i] & kRepeat) == 0;
      if (once && (image.flags[i] & kCode)) {
        ++idiom.in_code[x];
        idiom.starts[x] += (image.flags[i] & kStart) != 0;
      }
      if (!candidates[x] || model.IsPrefix(x) || !CountedStart(image, i, true)) continue;
      if (once && model.length[x] >= 2 && i + 1 < image.size) {
        ++idiom.second[x][image.bytes[i + 1]];
        idiom.before[x].push_back(i >= 2 ? static_cast<uint16_t>(image.bytes[i - 2] << 8 | image.bytes[i - 1]) : 0);
        const int64_t target = static_cast<int64_t>(i) + model.length[x] + static_cast<int8_t>(image.bytes[i + 1]);
        idiom.names_start[x] +=
            target >= 0 && target < image.size && CountedStart(image, static_cast<uint32_t>(target), true);
      }
      for (int32_t at = 1; at < model.length[x] && i + static_cast<uint32_t>(at) + 1 < image.size; ++at) {
        const uint32_t q = i + static_cast<uint32_t>(at);
        pairs[x * kMaxLength + static_cast<size_t>(at)].push_back(
            static_cast<uint16_t>(image.bytes[q] << 8 | image.bytes[q + 1]));
      }
    }
  Splits split;
  for (int x = 0; x < 256; ++x) {
    const size_t ux = static_cast<size_t>(x);
    const uint8_t opcode = static_cast<uint8_t>(x);
    if (!candidates[ux] || model.IsPrefix(opcode)) continue;
    for (int32_t at = 1; at < model.length[ux]; ++at) {
      std::vector<uint16_t>& seen = pairs[ux * kMaxLength + static_cast<size_t>(at)];
      SortPairs(seen);
      const Pooling pooling = PoolPairs(seen, successors, opcode);
      const double saved = -pooling.extra_bits;
      if (saved >= kSplitBits && saved >= kSplitPoolingBits * static_cast<double>(pooling.occurrences)) {
        split.length[ux] = static_cast<uint8_t>(at);
        break;
      }
    }
    // An idiom's first instruction, where the field does not say longer.
    if (split.length[ux] == 0 && field_length[ux] <= 1 &&
        IdiomFirst(model, opcode, idiom, pairs[ux * kMaxLength + 1], successors)) {
      split.length[ux] = 1;
      split.idiom[ux] = true;
      continue;
    }
    const int32_t at = field_length[ux];
    if (split.length[ux] != 0 || at == 0 || at >= model.length[ux]) continue;
    // The pairs are sorted by the byte at the offset: its most common value is the longest run.
    const std::vector<uint16_t>& seen = pairs[ux * kMaxLength + static_cast<size_t>(at)];
    size_t top = 0;
    for (size_t first = 0, last = 0; first < seen.size(); first = last) {
      while (last < seen.size() && (seen[last] >> 8) == (seen[first] >> 8)) ++last;
      top = std::max(top, last - first);
    }
    if (seen.empty() || static_cast<double>(top) < kIdiomShare * static_cast<double>(seen.size()) ||
        PoolPairs(seen, successors, opcode).extra_bits > 0.0)
      continue;
    split.length[ux] = static_cast<uint8_t>(at);
    split.to_field[ux] = true;
  }
  return split;
}

std::array<bool, 256> UnprefixedOpcodes(const std::vector<Image>& images, const LengthModel& model,
                                        const std::array<bool, 256>& candidates) {
  std::array<int64_t, 256> occurrences{}, one_more{};
  for (const Image& image : images)
    for (uint32_t i = 0; i + 1 < image.size; ++i) {
      const uint8_t x = image.bytes[i];
      if (!candidates[x] || !model.IsPrefix(x) || (image.flags[i] & kRepeat) || !CountedStart(image, i, true)) continue;
      ++occurrences[x];
      const uint32_t avail = image.size - i;
      one_more[x] += model.At(image.bytes + i, avail) == 1 + model.At(image.bytes + i + 1, avail - 1);
    }
  std::array<bool, 256> unprefixed{};
  for (size_t x = 0; x < 256; ++x)
    unprefixed[x] = occurrences[x] >= kMinOccurrences &&
                    static_cast<double>(one_more[x]) >= kUnprefixShare * static_cast<double>(occurrences[x]);
  return unprefixed;
}

std::array<bool, 256> PrefixesBySecondBytes(const std::vector<Image>& images, const LengthModel& model,
                                            const std::array<bool, 256>& candidates) {
  // Per byte value: its starts, and the one opcode every one of them
  // follows (kAnyOpcode before the first, kNoOpcode once they differ or one
  // follows no one-byte candidate).
  constexpr int32_t kAnyOpcode = -2, kNoOpcode = -1;
  std::array<int64_t, 256> starts{};
  std::array<int32_t, 256> only_after{};
  only_after.fill(kAnyOpcode);
  for (const Image& image : images)
    for (uint32_t i = 0; i < image.size; ++i) {
      if (!CountedStart(image, i, true) || (image.flags[i] & kRepeat)) continue;
      const uint8_t v = image.bytes[i];
      ++starts[v];
      const uint8_t before = i > 0 ? image.bytes[i - 1] : 0;
      const bool after_candidate = i > 0 && CountedStart(image, i - 1, true) && candidates[before] &&
                                   !model.IsPrefix(before) && model.length[before] == 1;
      const int32_t who = after_candidate ? before : kNoOpcode;
      only_after[v] = only_after[v] == kAnyOpcode || only_after[v] == who ? who : kNoOpcode;
    }
  std::array<int32_t, 256> second_bytes{};
  for (size_t v = 0; v < 256; ++v)
    if (starts[v] >= kMinOccurrences && only_after[v] >= 0) ++second_bytes[static_cast<size_t>(only_after[v])];
  std::array<bool, 256> prefixes{};
  for (size_t x = 0; x < 256; ++x) prefixes[x] = second_bytes[x] >= kMinSecondBytes;
  return prefixes;
}

}  // namespace evidence
