#include "controlflow/dialectical_rules.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "support/sample_scan.h"

namespace {

// Samples read for runs and neighbourhoods, occurrences examined per opcode,
// and the samples whose size sets the frequencies.
constexpr int32_t kRunScanSamples = 15;
constexpr int32_t kNeighbourScanSamples = 10;
constexpr int32_t kNeighbourScanHits = 200;
constexpr int32_t kFrequencySamples = 30;

// Jump runs: counted up to kRunCountLimit; a jump repeated kMinClusterRun
// times back to back is penalised by kRunPenalty per repetition (at most
// kMaxRunPenalty) and becomes data below kDataThreshold; from kFillRun
// repetitions on it is data at once. One-byte jumps become NOPs with their
// confidence divided by kOneByteJumpDivisor.
constexpr int32_t kRunCountLimit = 32;
constexpr int32_t kMinClusterRun = 3;
constexpr int32_t kFillRun = 4;
constexpr double kRunPenalty = 0.3;
constexpr double kMaxRunPenalty = 0.5;
constexpr double kDataThreshold = 0.15;
constexpr double kPenalisedDataConfidence = 0.2;
constexpr double kFillDataConfidence = 0.15;
constexpr double kOneByteJumpDivisor = 2.0;

// Single return: the best return by confidence plus a bonus for a typical
// (or a wider) frequency band stays; the others lose kReturnPenalty and
// become NOPs below kDemotionThreshold.
constexpr double kTypicalReturnLow = 0.002, kTypicalReturnHigh = 0.04, kTypicalReturnBonus = 0.3;
constexpr double kWideReturnLow = 0.001, kWideReturnHigh = 0.06, kWideReturnBonus = 0.15;
constexpr double kReturnPenalty = 0.15;
constexpr double kDemotionThreshold = 0.25;

// Neighbourhoods: bytes searched before calls, before branches and after
// calls; with more than kMinNeighbourHits occurrences, a share below
// kLonelyShare costs kLonelyPenalty (demoted below kDemotionThreshold) and a
// share above kCrowdedShare gains kCrowdedGain.
constexpr int64_t kCallReachBefore = 16;
constexpr int64_t kBranchReachBefore = 12;
constexpr int64_t kCallReachAfter = 16;
constexpr int32_t kMinNeighbourHits = 10;
constexpr double kLonelyShare = 0.15;
constexpr double kLonelyPenalty = 0.2;
constexpr double kCrowdedShare = 0.3;
constexpr double kCrowdedGain = 0.1;

// Families count from kMinFamilyMembers records and are raised from
// kMinRaisedMembers when classified alike: confidences (summed in hundredths)
// below kWeakFamilyShare of the family mean are set to kFamilyConfidenceShare
// of it, and every member gains kFamilyGain.
constexpr size_t kMinFamilyMembers = 3;
constexpr size_t kMinRaisedMembers = 4;
constexpr double kConfidenceHundredths = 100.0;
constexpr double kWeakFamilyShare = 0.5;
constexpr double kFamilyConfidenceShare = 0.7;
constexpr double kFamilyGain = 0.05;

bool KnownIn(const InductionContext& context, uint8_t b, std::initializer_list<int32_t> categories) {
  const OpcodeInfo* e = context.opcodes.ForByte(b);
  if (e == nullptr) return false;
  for (int32_t c : categories)
    if (e->category == c) return true;
  return false;
}

struct Cluster {
  uint8_t byte;
  int32_t longest;
  int32_t runs;
};

// Longest back-to-back run of the opcode at its own stride in the first
// kRunScanSamples samples, and the number of runs of two or more.
Cluster MeasureRuns(const InductionContext& context, const OpcodeInfo& op) {
  Cluster cluster{op.opcode_bytes[0], 0, 0};
  const uint8_t c = op.opcode_bytes[0];
  const int64_t len = op.length;
  if (len < 1) return cluster;
  const int32_t n = SampleLimit(context, kRunScanSamples);
  for (int32_t i = 0; i < n; ++i) {
    const RomSample* s = SampleAt(context, i);
    if (s == nullptr) continue;
    const uint8_t* payload = s->payload();
    const int64_t size = PayloadSize(*s);
    int64_t next = 0;
    ForEachBytePosition(*s, c, [&](uint32_t pos) {
      const int64_t p = pos;
      if (p < next) return true;
      if (p + len > size) return false;
      int32_t run = 1;
      while (run < kRunCountLimit) {
        const int64_t q = p + run * len;
        if (q + len > size || payload[q] != c) break;
        ++run;
      }
      cluster.longest = std::max(cluster.longest, run);
      if (run >= 2) ++cluster.runs;
      next = p + run * len;
      return true;
    });
  }
  return cluster;
}

// Occurrences looked at, and those with a fitting known opcode before or
// after them.
struct ContextCounts {
  int32_t hits = 0;
  int32_t before = 0;
  int32_t after = 0;
};

}  // namespace

void ApplyDialecticalRules(InductionContext& context) {
  if (context.sample_count <= 0 || context.opcodes.size() <= 0) return;
  const int32_t count = context.opcodes.size();
  const uint64_t w30 = PayloadSum(context, kFrequencySamples);
  const int32_t n10 = SampleLimit(context, kNeighbourScanSamples);

  // Jumps that repeat back to back are fill bytes, not jumps.
  std::vector<Cluster> clusters;
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    if (op == nullptr || op->category != kCatJump) continue;
    if (op->length == 1) {
      SetClass(*op, kCatControl, "NOP");
      op->confidence /= kOneByteJumpDivisor;
      continue;
    }
    const Cluster cluster = MeasureRuns(context, *op);
    if (cluster.longest >= kMinClusterRun) clusters.push_back(cluster);
  }
  for (const Cluster& cluster : clusters) {
    for (int32_t i = 0; i < count; ++i) {
      OpcodeInfo* op = &context.opcodes[i];
      if (op == nullptr || op->category != kCatJump || op->opcode_bytes[0] != cluster.byte) continue;
      if (cluster.longest < kFillRun) {
        op->confidence -= std::min(kRunPenalty * cluster.longest, kMaxRunPenalty);
        if (op->confidence < kDataThreshold) {
          SetClass(*op, kCatMemory, "DATA");
          op->confidence = kPenalisedDataConfidence;
        }
      } else {
        SetClass(*op, kCatMemory, "DATA");
        op->confidence = kFillDataConfidence;
      }
      break;
    }
  }

  // One return stays; the others lose confidence.
  std::vector<OpcodeInfo*> returns;
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    if (op->category == kCatReturn) returns.push_back(op);
  }
  if (returns.size() >= 2) {
    auto score = [&](const OpcodeInfo* op) {
      if (w30 == 0) return op->confidence;
      const double r = op->occurrences / static_cast<double>(w30);
      return op->confidence + ((r > kTypicalReturnLow && r < kTypicalReturnHigh) ? kTypicalReturnBonus
                               : (r > kWideReturnLow && r < kWideReturnHigh)     ? kWideReturnBonus
                                                                                 : 0.0);
    };
    OpcodeInfo* keep = returns[0];
    double best = score(keep);
    for (OpcodeInfo* op : returns) {
      const double s = score(op);
      if (s > best) {
        best = s;
        keep = op;
      }
    }
    for (OpcodeInfo* op : returns) {
      if (op == keep) continue;
      op->confidence -= kReturnPenalty;
      if (op->confidence < kDemotionThreshold) SetClass(*op, kCatControl, "NOP");
    }
  }

  // Calls and branches sit among arithmetic, loads and branches.
  auto neighbourhood = [&](const OpcodeInfo& op, int64_t reach_before, bool look_after) {
    ContextCounts counts;
    for (int32_t si = 0; si < n10 && counts.hits < kNeighbourScanHits; ++si) {
      const RomSample* s = SampleAt(context, si);
      if (s == nullptr) continue;
      const uint8_t* payload = s->payload();
      const int64_t size = PayloadSize(*s);
      ForEachOccurrence(*s, op.opcode_bytes[0], op.length, [&](int64_t p) {
        ++counts.hits;
        for (int64_t q = std::max<int64_t>(0, p - reach_before); q < p; ++q) {
          if (KnownIn(context, payload[q], {kCatDataProcessing, kCatLoadStore, kCatMemory})) {
            ++counts.before;
            break;
          }
        }
        if (look_after) {
          for (int64_t q = p + op.length; q < p + op.length + kCallReachAfter && q < size; ++q) {
            if (KnownIn(context, payload[q], {kCatBranch, kCatDataProcessing, kCatLoadStore, kCatMemory})) {
              ++counts.after;
              break;
            }
          }
        }
        return counts.hits < kNeighbourScanHits;
      });
    }
    return counts;
  };
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    if (op == nullptr || op->category != kCatCall) continue;
    const ContextCounts c = neighbourhood(*op, kCallReachBefore, true);
    if (c.hits <= kMinNeighbourHits) continue;
    const double before = static_cast<double>(c.before) / c.hits;
    const double after = static_cast<double>(c.after) / c.hits;
    if (before < kLonelyShare && after < kLonelyShare) {
      op->confidence -= kLonelyPenalty;
      if (op->confidence < kDemotionThreshold) SetClass(*op, kCatMemory, "MEM");
    } else if (before > kCrowdedShare || after > kCrowdedShare) {
      op->confidence += kCrowdedGain;
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    if (op == nullptr || op->category != kCatBranch) continue;
    const ContextCounts c = neighbourhood(*op, kBranchReachBefore, false);
    if (c.hits <= kMinNeighbourHits) continue;
    const double before = static_cast<double>(c.before) / c.hits;
    if (before < kLonelyShare) {
      op->confidence -= kLonelyPenalty;
      if (op->confidence < kDemotionThreshold) SetClass(*op, kCatLoadStore, "LD");
    } else if (before > kCrowdedShare) {
      op->confidence += kCrowdedGain;
    }
  }

  // Families (same length, opcode bytes within two bits) classified
  // alike gain confidence together.
  int32_t families = 0;
  std::vector<bool> visited(count, false);
  std::vector<int32_t> members;
  for (int32_t r = 0; r < count; ++r) {
    const OpcodeInfo* head = &context.opcodes[r];
    if (head == nullptr || visited[r]) continue;
    members.clear();
    for (int32_t q = 0; q < count; ++q) {
      const OpcodeInfo* op = &context.opcodes[q];
      if (!visited[q] && op->length == head->length &&
          WithinTwoBits(op->opcode_bytes[0], head->opcode_bytes[0]))
        members.push_back(q);
    }
    if (members.size() < kMinFamilyMembers) continue;
    ++families;
    bool alike = true;
    int64_t sum = 0;
    for (int32_t q : members) {
      visited[q] = true;
      const OpcodeInfo* op = &context.opcodes[q];
      if (op->category != head->category) alike = false;
      sum += static_cast<int64_t>(kConfidenceHundredths * op->confidence);
    }
    if (members.size() < kMinRaisedMembers || !alike) continue;
    const double a = static_cast<double>(sum) / (kConfidenceHundredths * static_cast<double>(members.size()));
    const int32_t length = head->length;
    const uint8_t byte = head->opcode_bytes[0];
    for (int32_t q = 0; q < count; ++q) {
      OpcodeInfo* op = &context.opcodes[q];
      if (op == nullptr || op->length != length || !WithinTwoBits(op->opcode_bytes[0], byte)) continue;
      if (op->confidence < kWeakFamilyShare * a) op->confidence = kFamilyConfidenceShare * a;
      op->confidence += kFamilyGain;
    }
  }

  std::printf("  Dialectical rules applied: %d JMP clusters penalized, %d opcode families detected\n",
              static_cast<int32_t>(clusters.size()), families);
}
