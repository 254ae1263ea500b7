#include "architecture/code_data_separation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace {

constexpr int32_t kWindowSizes[4] = {32, 64, 128, 256};
constexpr uint64_t kLineSize = 16;
// Operand targets are at most 16-bit values, so 4096 lines hold every count.
constexpr uint64_t kTargetLines = 65536 / kLineSize;

// A window is code-like when its entropy (bits per byte) lies between
// kMinWindowEntropy and kMaxWindowEntropy, neither zeros nor printable
// characters exceed kMaxFillShare of it, it does not open with a run of
// kFillRun equal bytes, and its novelty reaches kMinNovelty. Windows of at
// most kShortWindow bytes skip the novelty test; with fewer than kMinNoveltyBytes
// bytes after the first the novelty is kNeutralNovelty.
constexpr double kMinWindowEntropy = 0.3, kMaxWindowEntropy = 7.0;
constexpr double kMaxFillShare = 0.85;
constexpr uint64_t kFillRun = 5;
constexpr double kMinNovelty = 0.02;
constexpr double kNeutralNovelty = 0.5;
constexpr uint64_t kMinNoveltyBytes = 4;
constexpr uint64_t kShortWindow = 16;
// The opening run is measured only when more than kWindowRunMargin bytes
// (for a window) or kBlockRunMargin bytes (for a block) remain.
constexpr uint64_t kWindowRunMargin = 3;
constexpr uint64_t kBlockRunMargin = 2;
// A block too short for two windows of any size rates neutral.
constexpr double kNeutralCodeScore = 0.5;

// Data references are counted over the first kReferenceSamples samples of at
// least kMinSampleSize bytes, in their first kReferenceScan bytes; an opcode
// pattern has at most kMaxPatternBytes bytes.
constexpr int32_t kReferenceSamples = 10;
constexpr uint64_t kMinSampleSize = 256;
constexpr uint64_t kReferenceScan = 4096;
constexpr int32_t kMaxPatternBytes = 4;

// A block is code when its window entropy lies strictly between
// kMinBlockEntropy and kMaxBlockEntropy, unless it is filler (printable or
// zero share above kMaxFillShare, an opening run of kFillRun) or its
// multi-scale score is under kMinCodeScore. A block that is not code becomes
// code with at least kCodeReferences data references to its first two lines
// and a multi-scale score above kReferencedCodeScore.
constexpr double kMinBlockEntropy = 0.5, kMaxBlockEntropy = 6.5;
constexpr double kMinCodeScore = 0.25;
constexpr int64_t kCodeReferences = 6;
constexpr double kReferencedCodeScore = 0.3;

bool IsPrintable(uint8_t b) { return (b >= 0x20 && b <= 0x7E) || b == 0x09 || b == 0x0A || b == 0x0D; }

// Length of the run of bytes equal to payload[start], from start toward the
// payload end, counted only up to `cap` (callers only compare it with cap).
uint64_t LeadingRun(const uint8_t* payload, uint64_t start, uint64_t payload_size, uint64_t cap) {
  uint64_t run = 0;
  const uint8_t first = payload[start];
  while (run < cap && start + run < payload_size && payload[start + run] == first) ++run;
  return run;
}

// Entropy terms (c / w) * log2(c / w) of every count c of a window of w bytes.
// Blocks are cut into windows of the same few sizes, so the terms are computed
// once per size instead of one log2 per byte value and window.
struct EntropyTerms {
  uint64_t length;
  std::vector<double> terms;  // index c, 0 to length
};

EntropyTerms MakeEntropyTerms(uint64_t length) {
  EntropyTerms table{length, std::vector<double>(length + 1, 0.0)};
  for (uint64_t c = 1; c <= length; ++c) {
    const double prob = static_cast<double>(c) / static_cast<double>(length);
    table.terms[c] = prob * std::log2(prob);
  }
  return table;
}

// The table for a window length, or null for a length without one.
const std::vector<double>* EntropyTermsFor(uint64_t length) {
  static const EntropyTerms tables[4] = {MakeEntropyTerms(kWindowSizes[0]), MakeEntropyTerms(kWindowSizes[1]),
                                         MakeEntropyTerms(kWindowSizes[2]), MakeEntropyTerms(kWindowSizes[3])};
  for (const EntropyTerms& table : tables) {
    if (table.length == length) return &table.terms;
  }
  return nullptr;
}

bool IsCodeLikeWindow(const uint8_t* payload, uint64_t start, uint64_t end, uint64_t payload_size) {
  const uint64_t length = end - start;
  uint32_t histogram[256] = {};
  uint64_t present[4] = {};  // bit set of the byte values seen
  uint64_t zeros = 0;
  uint64_t printable = 0;
  for (uint64_t p = start; p < end; ++p) {
    const uint8_t b = payload[p];
    ++histogram[b];
    present[b >> 6] |= uint64_t{1} << (b & 63);
    if (b == 0) ++zeros;
    if (IsPrintable(b)) ++printable;
  }

  // Summed over the byte values present, in ascending order.
  const std::vector<double>* terms = EntropyTermsFor(length);
  double entropy = 0.0;
  int32_t distinct = 0;
  for (int32_t word = 0; word < 4; ++word) {
    for (uint64_t bits = present[word]; bits != 0; bits &= bits - 1) {
      const uint32_t count = histogram[word * 64 + std::countr_zero(bits)];
      ++distinct;
      if (terms) {
        entropy -= (*terms)[count];
      } else {
        const double prob = static_cast<double>(count) / static_cast<double>(length);
        entropy -= prob * std::log2(prob);
      }
    }
  }
  if (entropy < kMinWindowEntropy || entropy > kMaxWindowEntropy) return false;
  if (static_cast<double>(zeros) / static_cast<double>(length) > kMaxFillShare) return false;
  if (static_cast<double>(printable) / static_cast<double>(length) > kMaxFillShare) return false;

  const uint64_t run =
      (start + kWindowRunMargin >= payload_size) ? 0 : LeadingRun(payload, start, payload_size, kFillRun);
  if (run >= kFillRun) return false;

  // Novelty: distinct values among the bytes after the first, per such byte.
  const uint64_t after_first = length - 1;
  double novelty = kNeutralNovelty;
  if (after_first >= kMinNoveltyBytes) {
    const int32_t distinct_after = distinct - (histogram[payload[start]] == 1 ? 1 : 0);
    novelty = static_cast<double>(distinct_after) / static_cast<double>(after_first);
  }
  return novelty >= kMinNovelty || length <= kShortWindow;
}

}  // namespace

double MultiScaleCodeScore(const uint8_t* payload, uint64_t start, uint64_t end, uint64_t payload_size,
                           const int32_t (&window_sizes)[4]) {
  const uint64_t block_length = end > start ? end - start : 0;
  double sum = 0.0;
  int32_t used = 0;
  for (int32_t w : window_sizes) {
    if (w <= 0) continue;
    const uint64_t size = static_cast<uint64_t>(w);
    const uint64_t windows = block_length / size;
    if (block_length < size || windows < 2) continue;
    uint64_t code_like = 0;
    for (uint64_t j = 0; j < windows; ++j) {
      const uint64_t ws = start + j * size;
      const uint64_t we = std::min(ws + size, end);
      if (IsCodeLikeWindow(payload, ws, we, payload_size)) ++code_like;
    }
    sum += static_cast<double>(code_like) / static_cast<double>(windows);
    ++used;
  }
  return used == 0 ? kNeutralCodeScore : sum / used;
}

void CountDataReferences(const InductionContext& context, int32_t* line_counts, uint64_t line_count) {
  std::fill(line_counts, line_counts + line_count, 0);
  if (context.opcodes.size() <= 0) return;

  const int32_t table_size = std::min<int32_t>(context.opcodes.size(), static_cast<int32_t>(context.opcodes.size()));
  const int32_t sample_limit = std::min(context.sample_count, kReferenceSamples);
  for (int32_t i = 0; i < table_size; ++i) {
    const OpcodeInfo* info = &context.opcodes[i];
    if (!info || info->operand_count < 1) continue;
    if (info->category != kCatDataProcessing && info->category != kCatLoadStore && info->category != kCatMemory) continue;
    const int32_t pattern = std::clamp(info->opcode_byte_count, 0, kMaxPatternBytes);
    const int32_t width = info->length - pattern;
    if (width != 1 && width != 2) continue;  // other operand widths reference nothing
    const uint64_t length = static_cast<uint64_t>(info->length);

    for (int32_t s = 0; s < sample_limit; ++s) {
      const RomSample* sample = context.samples[s].get();
      if (!sample || sample->payload_size < kMinSampleSize) continue;
      const uint8_t* payload = sample->payload();
      const uint64_t size = sample->payload_size;
      if (length > size) continue;
      // The scan stops at the first p whose instruction would pass the payload end.
      const uint64_t last = std::min<uint64_t>(std::min<uint64_t>(size, kReferenceScan) - 1, size - length);

      auto count_at = [&](uint64_t p) {
        for (int32_t k = 1; k < pattern; ++k) {
          if (payload[p + k] != info->opcode_bytes[k]) return;
        }
        const uint64_t operand = p + pattern;
        const uint64_t target =
            width == 2 ? static_cast<uint64_t>(payload[operand] | (payload[operand + 1] << 8)) : payload[operand];
        const uint64_t line = target / kLineSize;
        if (line < line_count) ++line_counts[line];
      };

      if (pattern == 0) {
        for (uint64_t p = 0; p <= last; ++p) count_at(p);
      } else {
        ForEachBytePosition(*sample, info->opcode_bytes[0], [&](uint32_t p) {
          if (p > last) return false;
          count_at(p);
          return true;
        });
      }
    }
  }
}

bool SeparateCodeData(InductionContext& context) {
  // The counts depend only on the first kReferenceSamples samples; each sample
  // sees the lines that exist for its own payload size.
  std::vector<int32_t> references(kTargetLines, 0);
  bool counted = false;

  for (int32_t s = 0; s < context.sample_count; ++s) {
    RomSample* sample = context.samples[s].get();
    if (!sample || sample->window_entropy.empty() || sample->window_count == 0) continue;

    sample->block_map.assign(sample->window_count, 0);
    sample->block_count = static_cast<int32_t>(sample->window_count);
    if (!counted) {
      CountDataReferences(context, references.data(), references.size());
      counted = true;
    }

    const uint8_t* payload = sample->payload();
    const uint64_t size = sample->payload_size;
    const uint64_t lines = size / kLineSize + 1;
    auto line_refs = [&](uint64_t line) -> int64_t {
      return (line < lines && line < kTargetLines) ? references[line] : 0;
    };

    for (uint32_t b = 0; b < sample->window_count; ++b) {
      const uint64_t start = static_cast<uint64_t>(b) * kCodeDataBlockSize;
      const uint64_t end = std::max(start, std::min<uint64_t>(start + kCodeDataBlockSize, size));
      const double m = MultiScaleCodeScore(payload, start, end, size, kWindowSizes);

      uint64_t printable = 0;
      uint64_t zeros = 0;
      for (uint64_t p = start; p < end; ++p) {
        if (IsPrintable(payload[p])) ++printable;
        if (payload[p] == 0) ++zeros;
      }
      const double block_length = static_cast<double>(end - start);
      const double printable_share = end > start ? static_cast<double>(printable) / block_length : 0.0;
      const double zero_share = end > start ? static_cast<double>(zeros) / block_length : 0.0;
      const uint64_t run = (start + kBlockRunMargin >= size) ? 0 : LeadingRun(payload, start, size, kFillRun);
      const int64_t refs = line_refs(start / kLineSize) + line_refs(start / kLineSize + 1);

      const double entropy = b < sample->window_entropy.size() ? sample->window_entropy[b] : 0.0;
      bool code = entropy > kMinBlockEntropy && entropy < kMaxBlockEntropy;
      if (printable_share > kMaxFillShare || run >= kFillRun || zero_share > kMaxFillShare || m < kMinCodeScore)
        code = false;
      if (!code && refs >= kCodeReferences && m > kReferencedCodeScore) code = true;
      sample->block_map[b] = code ? 1 : 0;
    }
  }
  return true;
}
