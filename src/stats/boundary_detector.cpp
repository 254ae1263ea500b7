#include "stats/boundary_detector.h"

#include <cmath>
#include <vector>

#include "support/worker_pool.h"

namespace {

constexpr int32_t kMaxCandidates = 4;
constexpr int32_t kBoundarySamples = 10;
constexpr uint64_t kMinBoundaryPayload = 64;

// A variance (sum of squared deviations) at most kTinyVariance gives no
// correlation; a best lag whose |auto-correlation| is under kMinCorrelation
// falls back to 1.
constexpr double kTinyVariance = 1e-12;
constexpr double kMinCorrelation = 0.05;

// Fixed periods tried: 1 to kMaxPeriod, each with at least kMinPeriodRows rows.
// A period is fixed when phase 0 has an entropy under kMaxLeadEntropy and
// below kPhaseContrast times the mean entropy of the other phases.
constexpr uint64_t kMaxPeriod = 6;
constexpr uint64_t kMinPeriodRows = 8;
constexpr double kPhaseContrast = 0.7;
constexpr double kMaxLeadEntropy = 4.0;

// A variable-length candidate expects a byte entropy by its longest length
// (2, 3, more); each bit of distance costs kEntropySlope, down to
// kMinVariableScore.
constexpr double kTwoByteEntropy = 6.0, kThreeByteEntropy = 5.0, kLongerEntropy = 4.0;
constexpr double kEntropySlope = 0.25;
constexpr double kMinVariableScore = 0.05;
// A fixed candidate needs kMinScoredRows rows; its score is one minus the
// entropy ratio of phase 0 to the other phases (taken only when their mean
// exceeds kTinyPhaseEntropy), down to kMinFixedScore.
constexpr uint64_t kMinScoredRows = 4;
constexpr double kTinyPhaseEntropy = 0.01;
constexpr double kMinFixedScore = 0.1;

// Without a fixed period a sample proposes lengths by its byte entropy: above
// kHighByteEntropy 1 to 2 bytes, above kMidByteEntropy 1 to 3, else 2 to 4.
constexpr double kHighByteEntropy = 5.5;
constexpr double kMidByteEntropy = 3.5;
// Lengths assumed without evidence.
constexpr int32_t kDefaultMinLength = 1, kDefaultMaxLength = 3;

double HistogramEntropy(const uint64_t (&counts)[256], uint64_t total) {
  if (total == 0) return 0.0;
  const double n = static_cast<double>(total);
  double h = 0.0;
  for (int b = 0; b < 256; ++b) {
    if (counts[b] == 0) continue;
    const double p = static_cast<double>(counts[b]) / n;
    h -= p * std::log2(p);
  }
  return h;
}

// Entropy of the bytes at positions j, j+L, ... (q positions, those below n)
// for each phase j of period L.
std::vector<double> PhaseEntropies(const uint8_t* data, uint64_t n, uint64_t period, uint64_t q) {
  std::vector<double> h(period, 0.0);
  for (uint64_t j = 0; j < period; ++j) {
    uint64_t counts[256] = {};
    uint64_t total = 0;
    for (uint64_t t = 0; t < q; ++t) {
      const uint64_t pos = j + t * period;
      if (pos >= n) break;
      ++counts[data[pos]];
      ++total;
    }
    h[j] = HistogramEntropy(counts, total);
  }
  return h;
}

double MeanOfOtherPhases(const std::vector<double>& h) {
  double sum = 0.0;
  for (size_t j = 1; j < h.size(); ++j) sum += h[j];
  return sum / static_cast<double>(h.size() - 1);
}

struct ByteMoments {
  double deviation[256] = {};  // byte value minus the mean byte value
  double squares = 0.0;        // sum of squared deviations, in payload order
};

ByteMoments Moments(const uint8_t* data, uint64_t n) {
  ByteMoments moments;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < n; ++i) sum += data[i];
  const double m = static_cast<double>(sum) / static_cast<double>(n);
  for (int b = 0; b < 256; ++b) moments.deviation[b] = b - m;
  for (uint64_t i = 0; i < n; ++i) moments.squares += moments.deviation[data[i]] * moments.deviation[data[i]];
  return moments;
}

double Correlation(double numerator, const ByteMoments& moments) {
  return moments.squares > kTinyVariance ? numerator / moments.squares : 0.0;
}

// Lag 1..8 with the largest |auto-correlation| (earliest on ties), or 1 when
// even that is below kMinCorrelation. All eight numerators are summed in one pass, each
// still term by term in payload order.
int32_t BestLag(const uint8_t* data, uint64_t n) {
  constexpr uint64_t kLags = 8;
  if (n < 2) return 1;
  const ByteMoments moments = Moments(data, n);
  const double* dev = moments.deviation;
  double numerator[kLags + 1] = {};
  uint64_t i = 0;
  for (; i + kLags < n; ++i) {
    const double a = dev[data[i]];
    for (uint64_t k = 1; k <= kLags; ++k) numerator[k] += a * dev[data[i + k]];
  }
  for (; i < n; ++i) {
    for (uint64_t k = 1; i + k < n; ++k) numerator[k] += dev[data[i]] * dev[data[i + k]];
  }
  int32_t best_lag = 1;
  double best = -1.0;
  for (uint64_t lag = 1; lag <= kLags; ++lag) {
    const double v = lag >= n ? 0.0 : std::fabs(Correlation(numerator[lag], moments));
    if (v > best) {
      best = v;
      best_lag = static_cast<int32_t>(lag);
    }
  }
  return best < kMinCorrelation ? 1 : best_lag;
}

// What one sample proposes: its best lag, its fixed period (0 for none) and
// its byte entropy.
struct SampleEvidence {
  int32_t best_lag = 1;
  int32_t period = 0;
  double entropy = 0.0;
};

}  // namespace

double AutoCorrelation(const uint8_t* data, uint64_t n, uint64_t k) {
  if (k >= n || n < 2) return 0.0;
  const ByteMoments moments = Moments(data, n);
  double numerator = 0.0;
  for (uint64_t i = 0; i + k < n; ++i) numerator += moments.deviation[data[i]] * moments.deviation[data[i + k]];
  return Correlation(numerator, moments);
}

double ByteEntropy(const uint8_t* data, uint64_t n) {
  uint64_t counts[256] = {};
  for (uint64_t i = 0; i < n; ++i) ++counts[data[i]];
  return HistogramEntropy(counts, n);
}

int32_t FindFixedPeriod(const uint8_t* data, uint64_t n) {
  for (uint64_t period = 1; period <= kMaxPeriod; ++period) {
    const uint64_t q = n / period;
    if (q < kMinPeriodRows) continue;
    const std::vector<double> h = PhaseEntropies(data, n, period, q);
    const double a = period == 1 ? 0.0 : MeanOfOtherPhases(h) * kPhaseContrast;
    if (a > h[0] && h[0] < kMaxLeadEntropy) return static_cast<int32_t>(period);
  }
  return 0;
}

void ScoreCandidate(const uint8_t* data, uint64_t n, LengthCandidate& candidate) {
  if (!candidate.fixed) {
    const double h = ByteEntropy(data, n);
    const double target = candidate.max_len == 2   ? kTwoByteEntropy
                          : candidate.max_len == 3 ? kThreeByteEntropy
                                                   : kLongerEntropy;
    candidate.score = std::fmax(1.0 - std::fmin(std::fabs(h - target) * kEntropySlope, 1.0), kMinVariableScore);
    return;
  }
  if (candidate.alignment < 1) {  // a fixed candidate always carries a period of 2 to kMaxPeriod
    candidate.score = 0.0;
    return;
  }
  const uint64_t period = static_cast<uint64_t>(candidate.alignment);
  const uint64_t q = n / period;
  if (q < kMinScoredRows) {
    candidate.score = 0.0;
    return;
  }
  const std::vector<double> h = PhaseEntropies(data, n, period, q);
  double ratio = 1.0;
  if (period > 1) {
    const double m = MeanOfOtherPhases(h);
    if (m > kTinyPhaseEntropy) ratio = h[0] / m;
  }
  candidate.score = std::fmax(1.0 - std::fmin(ratio, 1.0), kMinFixedScore);
}

bool DetectBoundaries(InductionContext& context) {
  if (context.sample_count == 0) return false;
  if (context.opcodes.size() > 0) return true;

  const int32_t scanned = context.sample_count < kBoundarySamples ? context.sample_count : kBoundarySamples;
  uint64_t total = 0;
  for (int32_t i = 0; i < scanned; ++i) total += context.samples[i]->payload_size;
  if (total == 0) {
    context.min_instr_len = kDefaultMinLength;
    context.max_instr_len = kDefaultMaxLength;
    context.instr_alignment = 1;
    context.is_fixed_length = false;
    return true;
  }

  std::vector<const RomSample*> considered;
  for (int32_t i = 0; i < scanned; ++i) {
    if (context.samples[i]->payload_size >= kMinBoundaryPayload) considered.push_back(context.samples[i].get());
  }

  // The per-sample statistics are independent, so samples are examined in
  // parallel; candidates are then formed in sample order.
  const int32_t count = static_cast<int32_t>(considered.size());
  std::vector<SampleEvidence> evidence(count);
  RunParallel(count, count, [&](int32_t first, int32_t last, int32_t) {
    for (int32_t s = first; s < last; ++s) {
      const uint8_t* p = considered[s]->payload();
      const uint64_t n = considered[s]->payload_size;
      evidence[s].best_lag = BestLag(p, n);
      evidence[s].period = FindFixedPeriod(p, n);
      if (evidence[s].period == 0) evidence[s].entropy = ByteEntropy(p, n);
    }
  });

  std::vector<LengthCandidate> candidates;
  for (const SampleEvidence& e : evidence) {
    if (e.period > 0) {
      bool exists = false;
      for (const LengthCandidate& c : candidates) exists = exists || (c.fixed && c.alignment == e.period);
      if (!exists && static_cast<int32_t>(candidates.size()) < kMaxCandidates) {
        candidates.push_back({e.period, e.period, e.period, true, 0.0});
      }
    } else {
      const double h = e.entropy;
      const int32_t a = h > kHighByteEntropy ? 1 : h > kMidByteEntropy ? 1 : 2;
      const int32_t b = h > kHighByteEntropy ? 2 : h > kMidByteEntropy ? 3 : 4;
      bool exists = false;
      for (const LengthCandidate& c : candidates) exists = exists || (!c.fixed && c.min_len == a && c.max_len == b);
      if (!exists && static_cast<int32_t>(candidates.size()) < kMaxCandidates) {
        candidates.push_back({a, b, e.best_lag, false, 0.0});
      }
    }
  }
  if (candidates.empty()) candidates.push_back({kDefaultMinLength, kDefaultMaxLength, 1, false, 0.0});

  // scores[s][c]: candidate c on sample s; the means sum them in sample order.
  std::vector<std::vector<double>> scores(count, std::vector<double>(candidates.size()));
  RunParallel(count, count, [&](int32_t first, int32_t last, int32_t) {
    for (int32_t s = first; s < last; ++s) {
      for (size_t c = 0; c < candidates.size(); ++c) {
        LengthCandidate scored = candidates[c];
        ScoreCandidate(considered[s]->payload(), considered[s]->payload_size, scored);
        scores[s][c] = scored.score;
      }
    }
  });
  for (size_t c = 0; c < candidates.size(); ++c) {
    double sum = 0.0;
    for (int32_t s = 0; s < count; ++s) sum += scores[s][c];
    candidates[c].score = count == 0 ? 0.0 : sum / static_cast<double>(count);
  }

  const LengthCandidate* winner = &candidates[0];
  for (const LengthCandidate& c : candidates) {
    if (c.score > winner->score) winner = &c;
  }
  context.min_instr_len = winner->min_len;
  context.max_instr_len = winner->max_len;
  context.instr_alignment = winner->alignment;
  context.is_fixed_length = winner->fixed;
  return true;
}
