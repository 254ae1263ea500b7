#include "induction/cross_sample_boost.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr int32_t kBoostSamples = 50;
// Fewer samples than this give no cross-sample evidence.
constexpr int32_t kMinSamples = 3;
// Steadiness: one minus kSpreadFactor times the coefficient of variation of
// the per-sample rates; a mean rate under kTinyMeanRate counts as spread
// kUndefinedSpread.
constexpr double kTinyMeanRate = 1e-12;
constexpr double kUndefinedSpread = 10.0;
constexpr double kSpreadFactor = 0.5;
// Confidence gains: presence across samples and steadiness are weighted, an
// entry with at least kFrequentOccurrences occurrences gains kFrequentBonus.
constexpr double kPresenceWeight = 0.08;
constexpr double kSteadinessWeight = 0.05;
constexpr int32_t kFrequentOccurrences = 51;
constexpr double kFrequentBonus = 0.02;
// A rate inside the interquartile range, and a classified entry with an
// operand, gain these amounts.
constexpr double kTypicalRateBonus = 0.05;
constexpr double kClassifiedOperandBonus = 0.03;

// Positions p from 0 to payload_size - length holding the byte: the byte's
// count less its occurrences in the last length - 1 payload bytes.
uint64_t CountOccurrences(const RomSample& sample, uint8_t byte, int32_t length) {
  const uint64_t span = static_cast<uint64_t>(length);
  if (sample.payload_size < span) return 0;
  const uint8_t* payload = sample.payload();
  uint64_t count = sample.byte_counts[byte];
  for (uint64_t p = sample.payload_size - span + 1; p < sample.payload_size; ++p) {
    if (payload[p] == byte) --count;
  }
  return count;
}

}  // namespace

void BoostCrossSampleConsistency(InductionContext& context) {
  if (context.opcodes.size() <= 0 || context.sample_count < kMinSamples) return;
  const int32_t table_size = std::min<int32_t>(context.opcodes.size(), static_cast<int32_t>(context.opcodes.size()));
  const int32_t sample_limit = std::min(context.sample_count, kBoostSamples);

  uint64_t w50 = 0;  // 64-bit: the payloads of kBoostSamples samples can pass 4 GB
  for (int32_t s = 0; s < sample_limit; ++s) {
    if (context.samples[s]) w50 += context.samples[s]->payload_size;
  }

  std::vector<double> ratios;  // per non-empty record, table order
  std::vector<uint64_t> counts(static_cast<size_t>(sample_limit));
  for (int32_t i = 0; i < table_size; ++i) {
    OpcodeInfo* info = &context.opcodes[i];
    if (!info) continue;
    const double f = w50 == 0 ? 0.0 : static_cast<double>(info->occurrences) / static_cast<double>(w50);
    ratios.push_back(f);
    if (info->category == kCatUnclassified || info->length <= 0) continue;

    int32_t present = 0;
    for (int32_t s = 0; s < sample_limit; ++s) {
      const RomSample* sample = context.samples[s].get();
      counts[s] = sample ? CountOccurrences(*sample, info->opcode_bytes[0], info->length) : 0;
      if (counts[s] > 0) ++present;
    }
    const double presence = static_cast<double>(present) / static_cast<double>(sample_limit);

    double steadiness = 0.0;
    if (present >= 2) {
      std::vector<double> rates;
      for (int32_t s = 0; s < sample_limit; ++s) {
        const RomSample* sample = context.samples[s].get();
        if (counts[s] > 0 && sample->payload_size > 0) {
          rates.push_back(static_cast<double>(counts[s]) / static_cast<double>(sample->payload_size));
        }
      }
      double mean = 0.0;
      for (double r : rates) mean += r;
      mean /= static_cast<double>(rates.size());
      double variance = 0.0;
      for (double r : rates) variance += (r - mean) * (r - mean);
      variance /= static_cast<double>(rates.size());
      const double spread = mean > kTinyMeanRate ? std::sqrt(variance) / mean : kUndefinedSpread;
      steadiness = 1.0 - std::min(1.0, kSpreadFactor * spread);
    }

    const double frequent = info->occurrences >= kFrequentOccurrences ? kFrequentBonus : 0.0;
    info->confidence =
        std::min(1.0, info->confidence + kPresenceWeight * presence + kSteadinessWeight * steadiness + frequent);
  }
  if (ratios.empty()) return;

  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  const double q1 = sorted[n / 4];
  const double q3 = sorted[3 * n / 4];

  size_t r = 0;
  for (int32_t i = 0; i < table_size; ++i) {
    OpcodeInfo* info = &context.opcodes[i];
    if (!info) continue;
    const double f = ratios[r++];
    if (q1 <= f && f <= q3) info->confidence = std::min(1.0, info->confidence + kTypicalRateBonus);
    if (info->category != kCatUnclassified && info->operand_count >= 1) {
      info->confidence = std::min(1.0, info->confidence + kClassifiedOperandBonus);
    }
  }
}
