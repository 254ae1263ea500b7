#include "opcodes/opcode_identifier.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "support/worker_pool.h"

namespace {

// Byte values below kMinRuleFreq take no part in the selection and the boost;
// the elbow curve uses only those from kMinElbowFreq on.
constexpr double kMinRuleFreq = 0.0001;
constexpr double kMinElbowFreq = 0.0005;
// Samples scanned for runs of equal bytes; opcodes listed on the console.
constexpr int32_t kRunSamples = 20;
constexpr int32_t kTopListed = 20;
// Workers that build the byte profiles.
constexpr int32_t kProfileWorkers = 16;

// Probabilities at or below kNegligibleProbability add no entropy; a mean
// per-sample frequency at or below kNegligibleMean gives the coefficient of
// variation kUndefinedVariation.
constexpr double kNegligibleProbability = 1e-12;
constexpr double kNegligibleMean = 1e-10;
constexpr double kUndefinedVariation = 999.0;

// The entropy threshold t is this share of the elbow of the distance-1
// entropies; with fewer than kElbowMinValues frequent byte values the elbow is
// kDefaultElbow.
constexpr double kElbowShare = 0.6;
constexpr size_t kElbowMinValues = 4;
constexpr double kDefaultElbow = 2.0;

// Length estimate: below kOneByteEntropyShare of t the successor is an
// opcode; kEntropyStepShare of t is the step that tells the two distances apart.
constexpr double kOneByteEntropyShare = 0.8;
constexpr double kEntropyStepShare = 0.08;

// Runs of equal bytes count from kMinRun bytes; a run stops growing once it
// exceeds kRunCap bytes, so it holds at most kRunCap + 1.
constexpr uint64_t kMinRun = 4;
constexpr uint64_t kRunCap = 63;

// Opcodes wanted: kTargetShare of the eligible byte values, clamped.
constexpr double kTargetShare = 0.6;
constexpr int32_t kMinTarget = 50;
constexpr int32_t kMaxTarget = 180;

// Selection rules; a byte value is a candidate when any of them holds.
// Noisy successor and a steady frequency:
constexpr double kNoisyMaxVariation = 3.0;
// fairly noisy successor, common and steady:
constexpr double kFairEntropyShare = 0.4;
constexpr double kFairMinFreq = 0.001;
constexpr double kFairMaxVariation = 2.5;
// frequent and steady:
constexpr double kFrequentMinFreq = 0.003;
constexpr double kFrequentMaxVariation = 2.0;
// mostly noisy successor, present in quantity:
constexpr double kMostlyNoisyEntropyShare = 0.8;
constexpr double kMostlyNoisyMinFreq = 0.0005;
constexpr double kMostlyNoisyMaxVariation = 3.5;
// successor entropy above an absolute number of bits:
constexpr double kAbsoluteMinFreq = 0.0008;
constexpr double kAbsoluteMinEntropy = 1.5;
constexpr double kAbsoluteMaxVariation = 4.0;
// many occurrences:
constexpr int64_t kManyOccurrences = 50;
constexpr double kManyMaxVariation = 3.0;

// When too few are selected, the best of the rest by this weighted score fill up to the target.
constexpr double kBoostEntropyWeight = 0.5;
constexpr int32_t kBoostFreqWeight = 100;
constexpr double kBoostVariationWeight = 0.3;

// A candidate with at least kMinRepeatOccurrences occurrences is dropped when
// more than 1/kRunMultiplier of them lie in runs of equal bytes.
constexpr int64_t kMinRepeatOccurrences = 21;
constexpr int32_t kRunMultiplier = 2;
// Quartiles of the candidates' entropies need this many candidates; else t.
constexpr size_t kMinQuartileValues = 5;

// Quality filter: a candidate stays when it meets at least kMinCriteria of
// five criteria (frequency band, entropy against the lower quartile and t,
// steady frequency, few runs) and its score reaches kMinQualityScore.
constexpr double kQualityMinFreq = 0.0003;
constexpr double kQualityMaxFreq = 0.1;
constexpr double kQualityQuartileShare = 0.6;
constexpr double kQualityMaxVariation = 3.0;
constexpr double kQualityEntropyShare = 0.65;
constexpr double kQualityMaxRunRatio = 0.35;
constexpr int kMinCriteria = 3;
constexpr double kMinQualityScore = 0.4;
// Score for the successor entropy: above t, above the two shares of t.
constexpr double kHighEntropyScore = 0.3;
constexpr double kMidEntropyShare = 0.8;
constexpr double kMidEntropyScore = 0.2;
constexpr double kLowEntropyShare = 0.6;
constexpr double kLowEntropyScore = 0.1;
// Score for a steady per-sample frequency (coefficient of variation limits).
constexpr double kStableVariation = 1.5;
constexpr double kStableScore = 0.25;
constexpr double kSteadyVariation = 2.5;
constexpr double kSteadyScore = 0.15;
constexpr double kLooseVariation = 3.5;
constexpr double kLooseScore = 0.05;
// Score for the frequency: a typical opcode band, a wider band, and a penalty
// for values as frequent as filler bytes.
constexpr double kTypicalFreqLow = 0.001;
constexpr double kTypicalFreqHigh = 0.06;
constexpr double kTypicalFreqScore = 0.25;
constexpr double kWideFreqLow = 0.0005;
constexpr double kWideFreqHigh = 0.1;
constexpr double kWideFreqScore = 0.1;
constexpr double kFillerFreqPenalty = 0.15;
// Penalties for rare values and values often in runs; bonus for an entropy in
// the upper quartile.
constexpr int64_t kRareOccurrences = 10;
constexpr double kRarePenalty = 0.2;
constexpr double kRunRatioLimit = 0.3;
constexpr double kRunPenalty = 0.2;
constexpr double kUpperQuartileBonus = 0.1;

// Starting confidence of one-byte opcodes, of longer ones and of their operand.
constexpr double kOneByteConfidence = 0.5;
constexpr double kOperandOpcodeConfidence = 0.4;
constexpr double kOperandFieldConfidence = 0.4;

double RowEntropy(const double (&row)[256]) {
  double h = 0.0;
  for (int c = 0; c < 256; ++c) {
    if (row[c] > kNegligibleProbability) h -= row[c] * std::log2(row[c]);
  }
  return h;
}

// Length estimate from the successor entropies: a byte followed by noise at
// distance 1 carries an operand; one whose distance-2 successor is noisier
// than its distance-1 successor is a one-byte instruction.
int32_t EstimateLength(const ByteProfile& p, double t) {
  if (p.h1 < kOneByteEntropyShare * t) return 1;
  if (p.h2 > p.h1 + kEntropyStepShare * t && p.h1 > t) return 1;
  if (p.h1 - p.h2 > kEntropyStepShare * t || p.h1 > p.h2) return 2;
  return 3;
}

// Bytes of every byte value that lie in runs of kMinRun to kRunCap + 1 equal
// bytes, over the first kRunSamples samples; longer runs count as consecutive
// runs of at most kRunCap + 1.
void CountRuns(const InductionContext& context, uint64_t (&runs)[256]) {
  std::fill(std::begin(runs), std::end(runs), 0);
  const int32_t scanned = std::min(context.sample_count, kRunSamples);
  for (int32_t s = 0; s < scanned; ++s) {
    const RomSample& sample = *context.samples[s];
    const uint8_t* p = sample.payload();
    const uint64_t n = sample.payload_size;
    uint64_t i = 0;
    while (i + kMinRun <= n) {
      uint64_t r = 1;
      while (i + r < n && p[i + r] == p[i] && r <= kRunCap) ++r;
      if (r >= kMinRun) {
        runs[p[i]] += r;
        i += r;
      } else {
        ++i;
      }
    }
  }
}

bool PassesQuality(const ByteProfile& p, uint64_t run_count, double t, double q1, double q3) {
  const bool ratio_defined = run_count > 0 && p.occ > 0;
  const double ratio = ratio_defined ? static_cast<double>(run_count) / static_cast<double>(p.occ) : 0.0;

  int criteria = 0;
  if (p.freq > kQualityMinFreq && p.freq < kQualityMaxFreq) ++criteria;
  if (p.h1 >= kQualityQuartileShare * q1) ++criteria;
  if (p.cv < kQualityMaxVariation) ++criteria;
  if (p.h1 > kQualityEntropyShare * t) ++criteria;
  if (!(ratio_defined && ratio > kQualityMaxRunRatio)) ++criteria;

  double score = 0.0;
  if (p.h1 > t) {
    score += kHighEntropyScore;
  } else if (p.h1 > kMidEntropyShare * t) {
    score += kMidEntropyScore;
  } else if (p.h1 > kLowEntropyShare * t) {
    score += kLowEntropyScore;
  }
  if (p.cv < kStableVariation) {
    score += kStableScore;
  } else if (p.cv < kSteadyVariation) {
    score += kSteadyScore;
  } else if (p.cv < kLooseVariation) {
    score += kLooseScore;
  }
  if (p.freq > kTypicalFreqLow && p.freq < kTypicalFreqHigh) {
    score += kTypicalFreqScore;
  } else if (p.freq > kWideFreqLow && p.freq < kWideFreqHigh) {
    score += kWideFreqScore;
  } else if (p.freq >= kWideFreqHigh) {
    score -= kFillerFreqPenalty;
  }
  if (p.occ < kRareOccurrences) score -= kRarePenalty;
  if (ratio_defined && ratio > kRunRatioLimit) score -= kRunPenalty;
  if (p.h1 >= q3) score += kUpperQuartileBonus;

  return criteria >= kMinCriteria && score >= kMinQualityScore;
}

void FillRecord(OpcodeInfo& info, const ByteProfile& p) {
  info.opcode_bytes[0] = p.byte;
  info.opcode_byte_count = 1;
  info.length = p.len;
  info.occurrences = p.occ > INT32_MAX ? INT32_MAX : static_cast<int32_t>(p.occ);
  SetText(info.mnemonic, "%s", "op");
  if (p.len == 1) {
    info.category = kCatControl;
    info.confidence = kOneByteConfidence;
    info.operand_count = 0;
    return;
  }
  info.category = kCatUnclassified;
  info.confidence = kOperandOpcodeConfidence;
  info.operand_count = 1;
  OperandField& field = info.operands[0];
  field.type = kOperandUnresolved;
  field.bit_offset = 8;
  field.bit_width = p.len == 2 ? 8 : 16;
  field.confidence = kOperandFieldConfidence;
  SetText(field.name, "%s", p.len == 2 ? "imm8" : "addr16");
}

}  // namespace

void BuildByteProfiles(int32_t first, int32_t last, int32_t, ByteProfileJob& job) {
  const InductionContext& context = *job.context;
  const double sample_total = static_cast<double>(context.sample_count);
  for (int32_t b = first; b < last; ++b) {
    ByteProfile& p = job.profiles[b];
    p.byte = static_cast<uint8_t>(b);
    p.freq = context.byte_freq[b];
    p.h1 = RowEntropy(context.pair_prob[0][b]);
    p.h2 = RowEntropy(context.pair_prob[1][b]);
    p.len = 1;
    p.occ = static_cast<int64_t>(static_cast<double>(job.total_bytes) * p.freq);
    p.candidate = false;

    // Per-sample frequency from the loader's byte histogram.
    double sum = 0.0;
    for (int32_t s = 0; s < context.sample_count; ++s) {
      const RomSample& sample = *context.samples[s];
      if (sample.payload_size == 0) continue;
      sum += static_cast<double>(sample.byte_counts[b]) / static_cast<double>(sample.payload_size);
    }
    const double mean = sum / sample_total;
    double variance = 0.0;
    for (int32_t s = 0; s < context.sample_count; ++s) {
      const RomSample& sample = *context.samples[s];
      if (sample.payload_size == 0) continue;
      const double f = static_cast<double>(sample.byte_counts[b]) / static_cast<double>(sample.payload_size);
      variance += (f - mean) * (f - mean);
    }
    variance /= sample_total;
    p.cv = mean > kNegligibleMean ? std::sqrt(variance) / mean : kUndefinedVariation;
  }
}

double ElbowThreshold(const ByteProfileTable& profiles) {
  std::vector<double> a;
  for (int b = 0; b < 256; ++b) {
    if (profiles[b].freq >= kMinElbowFreq) a.push_back(profiles[b].h1);
  }
  if (a.size() < kElbowMinValues) return kDefaultElbow;
  std::sort(a.begin(), a.end());
  const size_t n = a.size();
  size_t best_index = n / 2;
  double best_angle = 0.0;
  for (size_t i = 1; i + 1 < n; ++i) {
    const double d1 = a[i] - a[i - 1];
    const double d2 = a[i + 1] - a[i];
    double c = (1.0 + d1 * d2) / (std::sqrt(1.0 + d1 * d1) * std::sqrt(1.0 + d2 * d2));
    c = std::clamp(c, -1.0, 1.0);
    const double angle = std::acos(c);
    if (angle > best_angle) {
      best_angle = angle;
      best_index = i;
    }
  }
  return a[best_index];
}

void SelectOpcodeCandidates(const InductionContext& context, ByteProfileTable& profiles) {
  const double e = ElbowThreshold(profiles);
  const double t = kElbowShare * e;
  std::printf("  Elbow threshold: %.2f\n", e);

  int32_t eligible = 0;
  for (const ByteProfile& p : profiles) eligible += p.freq >= kMinRuleFreq ? 1 : 0;
  int32_t target = static_cast<int32_t>(kTargetShare * eligible);
  target = std::clamp(target, kMinTarget, kMaxTarget);
  std::printf("  Target opcode count: %d (from %d candidates)\n", target, eligible);

  int32_t selected = 0;
  for (ByteProfile& p : profiles) {
    if (p.freq < kMinRuleFreq) continue;
    const bool rule1 = p.h1 > t && p.cv < kNoisyMaxVariation;
    const bool rule2 = p.h1 > kFairEntropyShare * t && p.freq > kFairMinFreq && p.cv < kFairMaxVariation;
    const bool rule3 = p.freq > kFrequentMinFreq && p.cv < kFrequentMaxVariation;
    const bool rule4 =
        p.h1 > kMostlyNoisyEntropyShare * t && p.freq > kMostlyNoisyMinFreq && p.cv < kMostlyNoisyMaxVariation;
    const bool rule5 = p.freq > kAbsoluteMinFreq && p.h1 > kAbsoluteMinEntropy && p.cv < kAbsoluteMaxVariation;
    const bool rule6 = p.occ > kManyOccurrences && p.cv < kManyMaxVariation;
    p.candidate = rule1 || rule2 || rule3 || rule4 || rule5 || rule6;
    selected += p.candidate ? 1 : 0;
  }
  std::printf("  Initial opcode count: %d\n", selected);

  if (selected < target) {
    struct Scored {
      int32_t byte;
      double score;
    };
    std::vector<Scored> pool;
    for (const ByteProfile& p : profiles) {
      if (!p.candidate && p.freq >= kMinRuleFreq)
        pool.push_back({p.byte, kBoostEntropyWeight * p.h1 + kBoostFreqWeight * p.freq - kBoostVariationWeight * p.cv});
    }
    // Byte order decides among equal scores.
    std::stable_sort(pool.begin(), pool.end(), [](const Scored& x, const Scored& y) { return x.score > y.score; });
    const size_t wanted = static_cast<size_t>(target - selected);
    for (size_t i = 0; i < pool.size() && i < wanted; ++i) profiles[pool[i].byte].candidate = true;
    std::printf("  Boosted to %d opcodes\n", target);
  }

  for (ByteProfile& p : profiles) {
    if (p.candidate) p.len = EstimateLength(p, t);
  }

  uint64_t runs[256];
  CountRuns(context, runs);
  int32_t by_repeat = 0;
  for (ByteProfile& p : profiles) {
    if (p.candidate && p.occ >= kMinRepeatOccurrences && static_cast<uint64_t>(p.occ) < kRunMultiplier * runs[p.byte]) {
      p.candidate = false;
      ++by_repeat;
    }
  }

  std::vector<double> h1s;
  for (const ByteProfile& p : profiles) {
    if (p.candidate) h1s.push_back(p.h1);
  }
  std::sort(h1s.begin(), h1s.end());
  const size_t n = h1s.size();
  const double q1 = n >= kMinQuartileValues ? h1s[n / 4] : t;
  const double q3 = n >= kMinQuartileValues ? h1s[3 * n / 4] : t;

  int32_t by_quality = 0;
  int32_t remaining = 0;
  for (ByteProfile& p : profiles) {
    if (!p.candidate) continue;
    if (PassesQuality(p, runs[p.byte], t, q1, q3)) {
      ++remaining;
    } else {
      p.candidate = false;
      ++by_quality;
    }
  }
  std::printf("  After quality filter: %d opcodes (filtered %d by repeat, %d by quality)\n", remaining, by_repeat,
              by_quality);
}

bool IdentifyOpcodes(InductionContext& context) {
  if (context.sample_count == 0) return false;

  ByteProfileTable profiles{};
  uint64_t total_bytes = 0;
  for (int32_t s = 0; s < context.sample_count; ++s) total_bytes += context.samples[s]->payload_size;
  std::printf("  Building byte profiles across %d samples (%llu bytes) with 16 threads...\n", context.sample_count,
              static_cast<unsigned long long>(total_bytes));

  ByteProfileJob job{&context, profiles, total_bytes};
  RunParallel(kProfileWorkers, 256, [&job](int32_t first, int32_t last, int32_t thread_index) {
    BuildByteProfiles(first, last, thread_index, job);
  });
  std::printf("  Byte profiles built. Analyzing opcode candidates...\n");

  SelectOpcodeCandidates(context, profiles);

  // The new table replaces any earlier one.
  context.opcodes.Clear();
  for (const ByteProfile& p : profiles) {
    if (!p.candidate) continue;
    OpcodeInfo info;
    FillRecord(info, p);
    context.opcodes.Add(info);
  }

  int32_t shortest = 99;
  int32_t longest = 0;
  int32_t by_length[4] = {};
  for (int32_t i = 0; i < context.opcodes.size(); ++i) {
    const int32_t len = context.opcodes[i].length;
    shortest = std::min(shortest, len);
    longest = std::max(longest, len);
    if (len >= 1 && len <= 3) ++by_length[len];
  }
  context.is_fixed_length = shortest == longest;
  context.min_instr_len = context.opcodes.size() > 0 ? shortest : 1;
  context.max_instr_len = context.opcodes.size() > 0 ? longest : 1;
  context.instr_alignment = 1;
  std::printf("  Length distribution: 1-byte=%d, 2-byte=%d, 3-byte=%d\n", by_length[1], by_length[2], by_length[3]);

  std::printf("  Top 20 opcodes by frequency:\n");
  std::vector<int32_t> order(context.opcodes.size());
  for (int32_t i = 0; i < context.opcodes.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&context](int32_t x, int32_t y) {
    return context.opcodes[x].occurrences > context.opcodes[y].occurrences;
  });
  const int32_t listed = std::min(context.opcodes.size(), kTopListed);
  for (int32_t k = 0; k < listed; ++k) {
    const OpcodeInfo& info = context.opcodes[order[k]];
    const ByteProfile& p = profiles[info.opcode_bytes[0]];
    std::printf("    0x%02X: freq=%.4f h1=%.2f h2=%.2f cv=%.2f len=%d occ=%d\n", info.opcode_bytes[0], p.freq, p.h1,
                p.h2, p.cv, info.length, info.occurrences);
  }
  return context.opcodes.size() > 0;
}
