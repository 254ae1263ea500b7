#include "structure/function_length.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "support/sample_scan.h"
#include "structure/function_detection.h"
#include "support/opcode_scan.h"

namespace {

// A call whose operand is a 16-bit address: one opcode byte and two address
// bytes. From its target at most kMaxReturnWalk bytes are decoded looking for
// the return, in the first kCallSamples samples.
constexpr int32_t kCallLength = 3;
constexpr int64_t kMaxReturnWalk = 512;
constexpr int32_t kCallSamples = 5;

// Function length score. The mean length rates on a ladder of ranges; below
// kShortMeanLow it rises linearly from kTinyMeanBase.
constexpr double kIdealMeanLow = 64, kIdealMeanHigh = 512, kIdealMeanScore = 0.35;
constexpr double kFairMeanLow = 32, kFairMeanHigh = 1024, kFairMeanScore = 0.25;
constexpr double kShortMeanLow = 16, kShortMeanScore = 0.15;
constexpr double kTinyMeanLow = 8, kTinyMeanRamp = 96, kTinyMeanBase = 0.05;
// The longest function adds on a ladder; below kMidGreatest it rises linearly
// from kSmallGreatestBase.
constexpr int64_t kLongGreatest = 128;
constexpr double kLongGreatestBonus = 0.2;
constexpr int64_t kTallGreatest = 64;
constexpr double kTallGreatestBonus = 0.15;
constexpr int64_t kMidGreatest = 32;
constexpr double kMidGreatestBonus = 0.1;
constexpr int64_t kSmallGreatest = 16;
constexpr double kSmallGreatestRamp = 160, kSmallGreatestBase = 0.05;
// A function of at least kLongFunction bytes is long, one under kShortFunction
// bytes short; the share of long ones adds more the larger it is, the share of
// short ones more the smaller it is.
constexpr int64_t kLongFunction = 64;
constexpr int64_t kShortFunction = 24;
constexpr double kManyLongShare = 0.3, kManyLongBonus = 0.25;
constexpr double kSomeLongShare = 0.1, kSomeLongBonus = 0.15;
constexpr double kAnyLongBonus = 0.05;
constexpr double kFewShortShare = 0.3, kFewShortBonus = 0.2;
constexpr double kHalfShortShare = 0.5, kHalfShortBonus = 0.15;
constexpr double kMostShortShare = 0.7, kMostShortBonus = 0.1;
constexpr double kAllShortBonus = 0.05;

// Return candidate score. The occurrence rate over the first kRateSamples
// samples: inside the narrow band adds most, inside the wide band less, at or
// above kWideRateHigh it subtracts; outside the bands the score starts at
// kOffRateScore.
constexpr int32_t kRateSamples = 30;
constexpr double kOffRateScore = -0.1;
constexpr double kNarrowRateLow = 0.002, kNarrowRateHigh = 0.04, kNarrowRateScore = 0.3;
constexpr double kWideRateLow = 0.001, kWideRateHigh = 0.06, kWideRateScore = 0.15;
constexpr double kFrequentRateScore = -0.3;
// The candidate's own confidence adds on a ladder.
constexpr double kHighConfidence = 0.7, kHighConfidenceBonus = 0.25;
constexpr double kMidConfidence = 0.5, kMidConfidenceBonus = 0.15;
// What follows a return is read at up to kFollowSamples samples and
// kMaxFollowOccurrences occurrences; a transfer share above kHighFollowShare
// or kLowFollowShare adds.
constexpr int32_t kFollowSamples = 10;
constexpr int32_t kMaxFollowOccurrences = 200;
constexpr double kHighFollowShare = 0.3, kHighFollowBonus = 0.25;
constexpr double kLowFollowShare = 0.15, kLowFollowBonus = 0.1;
// A return reached by decoding from a call target adds kReachedBonus.
constexpr double kReachedBonus = 0.2;
// Functions averaging kMinShortAverage to kMaxShortAverage bytes with more
// than kExcessReturnFactor candidate occurrences per function cost
// kExcessReturnPenalty: the candidate cuts the code too finely.
constexpr int64_t kMinShortAverage = 1, kMaxShortAverage = 31;
constexpr int64_t kExcessReturnFactor = 3;
constexpr double kExcessReturnPenalty = 0.3;

// How many return candidates survive, by the mean function length: none under
// kKeepNoneMean, one under kKeepOneMean, two when the best ranks above
// kSecondReturnRank.
constexpr double kKeepNoneMean = 16;
constexpr double kKeepOneMean = 32;
constexpr double kSecondReturnRank = 0.5;
// Jumps at or above kKeptJumpConfidence are not demoted; a demoted candidate
// keeps this share of its confidence.
constexpr double kKeptJumpConfidence = 0.7;
constexpr double kDemotedConfidence = 0.8;

// One-byte expansion. The rate is taken over kExpandRateSamples samples, the
// successors over kExpandSamples samples and at most kMaxExpandOccurrences
// occurrences; fewer than kMinExpandOccurrences decide nothing.
constexpr int32_t kExpandRateSamples = 10;
constexpr int32_t kExpandSamples = 5;
constexpr int32_t kMaxExpandOccurrences = 200;
constexpr int32_t kMinExpandOccurrences = 3;
// A candidate followed mostly by plain one-byte instructions, seldom by
// control, and with a moderate rate rates high.
constexpr double kMostlyPlainShare = 0.5, kMostlyPlainBonus = 0.4;
constexpr double kOftenPlainShare = 0.3, kOftenPlainBonus = 0.2;
constexpr double kRareControlShare = 0.2, kRareControlBonus = 0.2;
constexpr double kExpandRateLow = 0.002, kExpandRateHigh = 0.06, kExpandRateBonus = 0.2;
// Of more than kManyCandidates candidates only the best third is considered;
// those ranked at least kMinExpandRank become two bytes long with an operand
// of confidence kExpandedOperandConfidence.
constexpr size_t kManyCandidates = 20;
constexpr size_t kConsideredFraction = 3;
constexpr double kMinExpandRank = 0.4;
constexpr double kExpandedOperandConfidence = 0.3;

// The convergence loop stops at a score of kGoodLengthScore, after round
// kLastRound, or when a round improves the score by no more than kMinGain.
constexpr double kGoodLengthScore = 0.7;
constexpr int32_t kLastRound = 4;
constexpr double kMinGain = 0.005;

struct SizeStats {
  int32_t count = 0;
  int64_t sum = 0;      // of end - start
  double mean = 0.0;    // of max(end - start, 0)
  int64_t greatest = 0;
};

SizeStats FunctionSizes(const InductionContext& context) {
  SizeStats stats;
  stats.count = std::clamp(context.function_count, 0, kMaxFunctions);
  int64_t clamped_sum = 0;
  for (int32_t k = 0; k < stats.count; ++k) {
    const int64_t size = static_cast<int64_t>(context.func_end[k]) - context.func_start[k];
    stats.sum += size;
    const int64_t l = std::max<int64_t>(size, 0);
    clamped_sum += l;
    stats.greatest = std::max(stats.greatest, l);
  }
  if (stats.count > 0) stats.mean = static_cast<double>(clamped_sum) / stats.count;
  return stats;
}

struct Ranked {
  OpcodeInfo* op;
  double rank;
};

// Exchange ordering: position i is compared with every later position j and
// the two are exchanged when `before(j, i)` holds.
template <typename Before>
void ExchangeSort(std::vector<Ranked>& list, Before before) {
  for (size_t i = 0; i < list.size(); ++i)
    for (size_t j = i + 1; j < list.size(); ++j)
      if (before(list[j], list[i])) std::swap(list[i], list[j]);
}

bool IsTransferCategory(int32_t c) { return c == kCatJump || c == kCatCall || c == kCatBranch; }

// Decodes forward from a call target; true when the return byte c is reached
// before an unknown byte or another return.
bool ReachesReturn(const InductionContext& context, const uint8_t* payload, int64_t size, int64_t target,
                   uint8_t c) {
  const int64_t end = std::min(target + kMaxReturnWalk, size);
  for (int64_t a = target; a < end;) {
    const uint8_t b = payload[a];
    if (b == c) return true;
    const OpcodeInfo* e = context.opcodes.ForByte(b);
    if (e == nullptr || e->category == kCatReturn || e->length < 1) return false;
    a += e->length;
  }
  return false;
}

bool ReachedFromCall(const InductionContext& context, uint8_t c) {
  const int32_t n = SampleLimit(context, kCallSamples);
  for (int32_t i = 0; i < n; ++i) {
    const RomSample* s = SampleAt(context, i);
    if (s == nullptr || PayloadSize(*s) < kCallLength) continue;
    const uint8_t* payload = s->payload();
    const int64_t size = PayloadSize(*s);
    // A walk depends only on its target (at most 65536 of them): each
    // target that failed once need not be walked again.
    std::vector<bool> walked(65536, false);
    for (int32_t b = 0; b < 256; ++b) {
      const OpcodeInfo* e = context.opcodes.ForByte(b);
      if (e == nullptr || e->category != kCatCall || e->length != kCallLength || e->operand_count < 1 ||
          (e->opcode_byte_count != 1 && e->opcode_byte_count != 2))
        continue;
      bool reached = false;
      ForEachBytePosition(*s, static_cast<uint8_t>(b), [&](uint32_t pos) {
        const int64_t q = pos;
        if (q + kCallLength > size) return false;
        const int64_t target =
            e->opcode_byte_count == 1 ? ReadLe16(payload + q + 1) : static_cast<int64_t>(payload[q + 2]);
        if (target >= size || walked[target]) return true;
        walked[target] = true;
        reached = ReachesReturn(context, payload, size, target, c);
        return !reached;
      });
      if (reached) return true;
    }
  }
  return false;
}

}  // namespace

double FunctionLengthScore(const InductionContext& context) {
  const SizeStats stats = FunctionSizes(context);
  if (stats.count == 0) return 0.0;
  const double m = stats.mean;
  const int64_t big = stats.greatest;
  double score = 0.0;
  if (m >= kIdealMeanLow && m <= kIdealMeanHigh) score = kIdealMeanScore;
  else if (m >= kFairMeanLow && m <= kFairMeanHigh) score = kFairMeanScore;
  else if (m >= kShortMeanLow && m < kFairMeanLow) score = kShortMeanScore;
  else if (m >= kTinyMeanLow && m < kShortMeanLow) score = (m - kTinyMeanLow) / kTinyMeanRamp + kTinyMeanBase;

  if (big >= kLongGreatest) score += kLongGreatestBonus;
  else if (big >= kTallGreatest) score += kTallGreatestBonus;
  else if (big >= kMidGreatest) score += kMidGreatestBonus;
  else if (big >= kSmallGreatest)
    score += static_cast<double>(big - kSmallGreatest) / kSmallGreatestRamp + kSmallGreatestBase;

  int32_t long_count = 0, short_count = 0;
  for (int32_t k = 0; k < stats.count; ++k) {
    const int64_t l = std::max<int64_t>(static_cast<int64_t>(context.func_end[k]) - context.func_start[k], 0);
    if (l >= kLongFunction) ++long_count;
    if (l < kShortFunction) ++short_count;
  }
  const double long_share = static_cast<double>(long_count) / stats.count;
  const double short_share = static_cast<double>(short_count) / stats.count;
  score += long_share > kManyLongShare   ? kManyLongBonus
           : long_share > kSomeLongShare ? kSomeLongBonus
           : long_share > 0              ? kAnyLongBonus
                                         : 0.0;
  score += short_share < kFewShortShare    ? kFewShortBonus
           : short_share < kHalfShortShare ? kHalfShortBonus
           : short_share < kMostShortShare ? kMostShortBonus
                                           : kAllShortBonus;
  return score;
}

double RetCandidateScore(const InductionContext& context, const OpcodeInfo* entry) {
  if (entry == nullptr || entry->category != kCatReturn) return 0.0;
  const uint8_t c = entry->opcode_bytes[0];

  const uint64_t total = PayloadSum(context, kRateSamples);
  double score = kOffRateScore;
  if (total > 0) {
    const double rate = entry->occurrences / static_cast<double>(total);
    if (rate > kNarrowRateLow && rate < kNarrowRateHigh) score = kNarrowRateScore;
    else if (rate > kWideRateLow && rate < kWideRateHigh) score = kWideRateScore;
    else if (rate >= kWideRateHigh) score = kFrequentRateScore;
  }
  score += entry->confidence > kHighConfidence  ? kHighConfidenceBonus
           : entry->confidence > kMidConfidence ? kMidConfidenceBonus
                                                : 0.0;

  // What follows a return: often a jump, call or branch target.
  int32_t occurrences = 0, followed = 0;
  const int32_t n10 = SampleLimit(context, kFollowSamples);
  for (int32_t i = 0; i < n10 && occurrences < kMaxFollowOccurrences; ++i) {
    const RomSample* s = SampleAt(context, i);
    if (s == nullptr) continue;
    const uint8_t* payload = s->payload();
    const int64_t size = PayloadSize(*s);
    ForEachBytePosition(*s, c, [&](uint32_t pos) {
      const int64_t p = static_cast<int64_t>(pos) + entry->length;
      if (p > size) return false;
      ++occurrences;
      if (p >= 0 && p < size) {
        const OpcodeInfo* e = context.opcodes.ForByte(payload[p]);
        if (e != nullptr && IsTransferCategory(e->category)) ++followed;
      }
      return occurrences < kMaxFollowOccurrences;
    });
  }
  if (occurrences > 0) {
    const double share = static_cast<double>(followed) / occurrences;
    score += share > kHighFollowShare ? kHighFollowBonus : share > kLowFollowShare ? kLowFollowBonus : 0.0;
  }

  if (ReachedFromCall(context, c)) score += kReachedBonus;

  const SizeStats stats = FunctionSizes(context);
  if (stats.count >= 1) {
    const int64_t a = stats.sum / stats.count;
    if (a >= kMinShortAverage && a <= kMaxShortAverage &&
        static_cast<int64_t>(entry->occurrences) > kExcessReturnFactor * static_cast<int64_t>(stats.count))
      score -= kExcessReturnPenalty;
  }
  return score;
}

int32_t ShrinkReturnCandidates(InductionContext& context) {
  std::vector<Ranked> list;
  const int32_t count = context.opcodes.size();
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    if (op != nullptr && op->category == kCatReturn) list.push_back({op, RetCandidateScore(context, op)});
  }
  if (list.size() < 2) return 0;
  ExchangeSort(list, [](const Ranked& j, const Ranked& i) { return j.rank > i.rank; });

  const SizeStats stats = FunctionSizes(context);
  const double mean = stats.count > 0 ? static_cast<double>(stats.sum) / stats.count : 0.0;
  size_t keep = 0;
  if (stats.count == 0 || mean < kKeepNoneMean) keep = 0;
  else if (mean < kKeepOneMean) keep = 1;
  else keep = list[0].rank > kSecondReturnRank ? 2 : 1;

  int32_t demoted = 0;
  for (size_t k = keep; k < list.size(); ++k) {
    SetClass(*list[k].op, kCatControl, "NOP");
    list[k].op->confidence *= kDemotedConfidence;
    ++demoted;
  }
  return demoted;
}

int32_t ShrinkJumpCandidates(InductionContext& context) {
  std::vector<Ranked> jumps;
  int32_t branches = 0;
  const int32_t count = context.opcodes.size();
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    if (op == nullptr) continue;
    if (op->category == kCatJump) jumps.push_back({op, op->confidence});
    if (op->category == kCatBranch) ++branches;
  }
  const int64_t j = static_cast<int64_t>(jumps.size());
  if (j < 2 || j <= branches + 1) return 0;
  ExchangeSort(jumps, [](const Ranked& later, const Ranked& i) { return i.rank > later.rank; });

  int32_t demoted = 0;
  for (size_t k = static_cast<size_t>(branches) + 1; k < jumps.size(); ++k) {
    OpcodeInfo& op = *jumps[k].op;
    if (op.confidence >= kKeptJumpConfidence) continue;
    if (op.operand_count > 0) SetClass(op, kCatMemory, "MEM");
    else SetClass(op, kCatControl, "NOP");
    op.confidence *= kDemotedConfidence;
    ++demoted;
  }
  return demoted;
}

int32_t ExpandOneByteInstructions(InductionContext& context) {
  const uint64_t total = PayloadSum(context, kExpandRateSamples);
  const int32_t n5 = SampleLimit(context, kExpandSamples);
  std::vector<Ranked> candidates;
  const int32_t count = context.opcodes.size();
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    if (op == nullptr || op->length != 1 || IsTransferCategory(op->category) || op->category == kCatReturn) continue;
    const uint8_t c = op->opcode_bytes[0];
    const double rate = total > 0 ? op->occurrences / static_cast<double>(total) : 0.0;
    int32_t occurrences = 0, control = 0, plain = 0;
    for (int32_t si = 0; si < n5 && occurrences < kMaxExpandOccurrences; ++si) {
      const RomSample* s = SampleAt(context, si);
      if (s == nullptr) continue;
      const uint8_t* payload = s->payload();
      ForEachOccurrence(*s, c, 2, [&](int64_t p) {
        ++occurrences;
        const OpcodeInfo* e = context.opcodes.ForByte(payload[p + 1]);
        if (e != nullptr && e->length == 1) {
          if (IsTransferCategory(e->category) || e->category == kCatReturn) ++control;
          else ++plain;
        }
        return occurrences < kMaxExpandOccurrences;
      });
    }
    if (occurrences < kMinExpandOccurrences) continue;
    const double plain_share = static_cast<double>(plain) / occurrences;
    const double control_share = static_cast<double>(control) / occurrences;
    double score = 0.0;
    if (plain_share > kMostlyPlainShare) score += kMostlyPlainBonus;
    if (plain_share > kOftenPlainShare) score += kOftenPlainBonus;
    if (control_share < kRareControlShare) score += kRareControlBonus;
    if (rate > kExpandRateLow && rate < kExpandRateHigh) score += kExpandRateBonus;
    candidates.push_back({op, score});
  }
  ExchangeSort(candidates, [](const Ranked& j, const Ranked& i) { return j.rank > i.rank; });

  const size_t considered =
      candidates.size() > kManyCandidates ? candidates.size() / kConsideredFraction : candidates.size();
  int32_t expanded = 0;
  for (size_t k = 0; k < considered; ++k) {
    if (candidates[k].rank < kMinExpandRank) break;
    OpcodeInfo& op = *candidates[k].op;
    op.length = 2;
    op.operand_count = 1;
    OperandField& f = op.operands[0];
    f.type = kOperandUnresolved;
    f.bit_offset = 8;
    f.bit_width = 8;
    f.confidence = kExpandedOperandConfidence;
    SetText(f.name, "op8");
    if (op.category == kCatControl) op.category = kCatLoadStore;
    SetText(op.mnemonic, "LD");
    ++expanded;
  }
  return expanded;
}

void ConvergeFunctionLengths(InductionContext& context) {
  double s = FunctionLengthScore(context);
  SizeStats stats = FunctionSizes(context);
  std::printf("  Func length distribution: score=%.2f avg=%.0fB max=%dB count=%d\n", s, stats.mean,
              static_cast<int32_t>(stats.greatest), stats.count);
  if (s >= kGoodLengthScore) {
    std::printf("  Func length distribution OK, no convergence needed.\n");
    return;
  }
  for (int32_t r = 0; r <= kLastRound; ++r) {
    const int32_t a = ShrinkReturnCandidates(context);
    const int32_t j = ShrinkJumpCandidates(context);
    const int32_t x = ExpandOneByteInstructions(context);
    if (x > 0) std::printf("  [Round %d] Expanded %d 1-byte instructions to 2-byte\n", r, x);
    std::printf("  [Round %d] Shrunk %d RET, %d JMP candidates\n", r, a, j);
    DetectFunctions(context);
    const double next = FunctionLengthScore(context);
    stats = FunctionSizes(context);
    std::printf("  [Round %d] New score: %.2f (funcs=%d, avg=%.0fB, max=%dB)\n", r, next, stats.count, stats.mean,
                static_cast<int32_t>(stats.greatest));
    if (!(next > s + kMinGain)) {
      std::printf("  [Round %d] Convergence stalled, stopping.\n", r);
      return;
    }
    s = next;
    if (next >= kGoodLengthScore) {
      std::printf("  [Round %d] Func length distribution converged!\n", r);
      return;
    }
  }
}
