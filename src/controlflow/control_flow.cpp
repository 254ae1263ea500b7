#include "controlflow/control_flow.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "support/sample_scan.h"

namespace {

using ByteFlags = std::array<bool, 256>;

// Samples each scan reads at most: the target and displacement counts, the
// choice of a load base, the search for returns after call targets, the
// displacement test of loads, and the samples whose size sets the frequencies.
constexpr int32_t kTargetScanSamples = 30;
constexpr int32_t kBaseScanSamples = 10;
constexpr int32_t kReturnScanSamples = 10;
constexpr int32_t kLoadScanSamples = 15;
constexpr int32_t kFrequencySamples = 50;

// Relative branches: jump and branch records above this confidence, at least
// kStrongTransfers of them, make the displacement limits below lenient.
constexpr double kStrongTransferConfidence = 0.6;
constexpr int32_t kStrongTransfers = 3;
// Displacements kept for the deviation and nearness tests.
constexpr size_t kDisplacementListLimit = 65536;
// Below kMinBranchHits occurrences nothing is decided; from kSpreadTestHits on,
// displacements spread evenly over the 16 magnitude buckets (normalised
// entropy above kFlatBucketEntropy) and widely (relative deviation above
// kWideSpread) read as data, not branches.
constexpr int64_t kMinBranchHits = 12;
constexpr int64_t kSpreadTestHits = 20;
constexpr double kFlatBucketEntropy = 0.85;
constexpr double kWideSpread = 0.7;
// Default and lenient limits of a branch: least share of targets in range
// (also the least share within kFarDisplacement), least share of in-range
// targets on an opcode byte, largest deviation of the displacements, least
// share within kNearDisplacement.
constexpr double kBranchInRangeShare = 0.65;
constexpr double kLenientBranchInRangeShare = 0.5525;
constexpr double kBranchOpcodeTargetShare = 0.18;
constexpr double kLenientBranchOpcodeTargetShare = 0.153;
constexpr double kBranchDeviationLimit = 35.0;
constexpr double kLenientBranchDeviationLimit = 45.5;
constexpr double kBranchNearShare = 0.4;
constexpr double kLenientBranchNearShare = 0.34;
constexpr int32_t kNearDisplacement = 32;
constexpr int32_t kFarDisplacement = 64;
// A branch rarely jumps to the next instruction, and goes both ways: the zero
// share stays at or below kMaxZeroShare, neither direction exceeds
// kMaxOneWayShare.
constexpr double kMaxZeroShare = 0.18;
constexpr double kMaxOneWayShare = 0.95;
// The deviation is measured from this many displacements on.
constexpr size_t kDeviationMinDisplacements = 8;
// One-byte displacements repeat: at most kMaxDistinctShare distinct values
// per occurrence, the two most common at least kTopTwoShare of them.
constexpr double kMaxDistinctShare = 0.35;
constexpr double kTopTwoShare = 0.15;

// Absolute jumps: occurrences per sample tried for each load base (an even
// target counts kEvenTargetWeight), then the least hits and the least shares
// of in-range, even and opcode-byte targets at the chosen base.
constexpr int32_t kJumpBaseScanPerSample = 15;
constexpr double kEvenTargetWeight = 0.5;
constexpr int32_t kMinJumpHits = 15;
constexpr double kJumpInRangeShare = 0.55;
constexpr double kJumpEvenShare = 0.55;
constexpr double kJumpOpcodeTargetShare = 0.35;

// Calls: least frequency of the opcode, occurrences per sample tried for
// each load base, least hits and shares of in-range, even and opcode-byte
// targets; then at most kReturnProbeTargets targets are searched for a return
// within kReturnSearchWindow bytes, and at least kCallReturnShare must have one.
constexpr double kMinCallFrequency = 0.005;
constexpr int32_t kCallBaseScanPerSample = 20;
constexpr int32_t kMinCallHits = 20;
constexpr double kCallInRangeShare = 0.6;
constexpr double kCallEvenShare = 0.65;
constexpr double kCallOpcodeTargetShare = 0.5;
constexpr int32_t kReturnProbeTargets = 40;
constexpr int64_t kReturnSearchWindow = 256;
constexpr double kCallReturnShare = 0.15;

// Operand-less opcodes: a control opcode is a return when its frequency lies
// strictly inside the band, it occurs more than kMinReturnOccurrences times and
// in less than a kReturnShareDivisor-th of the bytes; an unclassified one is a
// return when it occurs more than kMinUnclassifiedReturnOccurrences times and
// fewer than kReturnOccurrencesPerOpcode times the table size, else a NOP.
constexpr double kReturnBandLow = 0.0008;
constexpr double kReturnBandHigh = 0.08;
constexpr int32_t kMinReturnOccurrences = 3;
constexpr int32_t kReturnShareDivisor = 4;
constexpr int32_t kMinUnclassifiedReturnOccurrences = 5;
constexpr int64_t kReturnOccurrencesPerOpcode = 3;

// Confidence each class adds in the first pass.
constexpr double kReturnGain = 0.25;
constexpr double kNopGain = 0.1;
constexpr double kAluGain = 0.3;
constexpr double kCallGain = 0.5;
constexpr double kTransferGain = 0.4;
constexpr double kLoadGain = 0.3;
constexpr double kWordLoadGain = 0.25;
constexpr double kMemoryGain = 0.25;
constexpr double kRegisterJumpGain = 0.2;
constexpr double kUnaryGain = 0.2;
// Confidence each class adds in the second pass, which looks at operands only.
constexpr double kFallbackNopGain = 0.1;
constexpr double kFallbackLoadGain = 0.15;
constexpr double kFallbackMemoryGain = 0.15;
constexpr double kFallbackUnknownGain = 0.1;
constexpr double kFallbackAluGain = 0.12;

// Best return, when none was found and the table holds more than
// kBestReturnMinTable opcodes: candidates have a frequency within
// [kBestReturnMinRate, kBestReturnMaxRate]; the score favours a typical return
// frequency, more than kFrequentReturnOccurrences occurrences (but fewer than
// a kReturnOccurrenceDivisor-th of the bytes) and confidence.
constexpr int32_t kBestReturnMinTable = 10;
constexpr double kBestReturnMinRate = 0.0003;
constexpr double kBestReturnMaxRate = 0.15;
constexpr double kTypicalReturnLow = 0.001;
constexpr double kTypicalReturnHigh = 0.06;
constexpr double kTypicalRateScore = 0.5;
constexpr double kAtypicalRateScore = 0.2;
constexpr int32_t kFrequentReturnOccurrences = 10;
constexpr int32_t kReturnOccurrenceDivisor = 8;
constexpr double kFrequentScore = 0.3;
constexpr double kInfrequentScore = 0.1;
constexpr double kReturnConfidenceWeight = 0.2;
constexpr double kBestReturnGain = 0.15;

// Loads that are branches: least hits and in-range share, least share of
// non-zero displacements, and the forward share strictly inside the band.
constexpr int64_t kMinLoadHits = 20;
constexpr double kLoadInRangeShare = 0.55;
constexpr double kMinMovingShare = 0.3;
constexpr double kMinForwardShare = 0.15;
constexpr double kMaxForwardShare = 0.85;

// Flags of the first opcode bytes of the present records (optionally only
// those of one category).
ByteFlags OpcodeByteFlags(const InductionContext& context, int32_t category = -1) {
  ByteFlags flags{};
  const int32_t count = context.opcodes.size();
  for (int32_t i = 0; i < count; ++i) {
    const OpcodeInfo* op = &context.opcodes[i];
    if (category < 0 || op->category == category) flags[op->opcode_bytes[0]] = true;
  }
  return flags;
}

// A share in single precision, as the thresholds of these tests are tuned.
float Share(int64_t a, int64_t b) { return static_cast<float>(a) / static_cast<float>(b); }

// Operand target counts of one opcode read as absolute 16-bit addresses.
struct TargetCounts {
  int32_t hits = 0;
  int32_t in_range = 0;
  int32_t even = 0;
  int32_t opcode_targets = 0;
};

TargetCounts CountAbsoluteTargets(const InductionContext& context, uint8_t c, int64_t need, int32_t base,
                                  const ByteFlags& opcode_bytes) {
  TargetCounts t;
  const int32_t n = SampleLimit(context, kTargetScanSamples);
  for (int32_t i = 0; i < n; ++i) {
    const RomSample* s = SampleAt(context, i);
    if (s == nullptr) continue;
    const uint8_t* payload = s->payload();
    const int64_t size = PayloadSize(*s);
    ForEachOccurrence(*s, c, need, [&](int64_t p) {
      ++t.hits;
      const int64_t target = static_cast<int64_t>(ReadLe16(payload + p + 1)) - base;
      if (target >= 0 && target < size) {
        ++t.in_range;
        if (target % 2 == 0) ++t.even;
        if (opcode_bytes[payload[target]]) ++t.opcode_targets;
      }
      return true;
    });
  }
  return t;
}

// Counts in-range and even targets at one base over the first
// kBaseScanSamples samples, at most `per_sample` occurrences in each.
void BaseScan(const InductionContext& context, uint8_t c, int64_t need, int32_t base, int32_t per_sample,
              int32_t* in_range, int32_t* even) {
  const int32_t n = SampleLimit(context, kBaseScanSamples);
  for (int32_t i = 0; i < n; ++i) {
    const RomSample* s = SampleAt(context, i);
    if (s == nullptr) continue;
    const uint8_t* payload = s->payload();
    const int64_t size = PayloadSize(*s);
    int32_t taken = 0;
    ForEachOccurrence(*s, c, need, [&](int64_t p) {
      const int64_t target = static_cast<int64_t>(ReadLe16(payload + p + 1)) - base;
      if (target >= 0 && target < size) {
        ++*in_range;
        if (target % 2 == 0) ++*even;
      }
      return ++taken < per_sample;
    });
  }
}

}  // namespace

bool IsRelativeBranch(const InductionContext& context, uint8_t c, int32_t length) {
  // A displacement byte must follow the opcode byte.
  if (length < 2) return false;
  const int32_t count = context.opcodes.size();
  bool strong = false;
  int32_t strong_count = 0;
  for (int32_t i = 0; i < count; ++i) {
    const OpcodeInfo* op = &context.opcodes[i];
    if (op == nullptr || (op->category != kCatJump && op->category != kCatBranch)) continue;
    if (op->confidence > kStrongTransferConfidence) strong = true;
    if (op->confidence >= kStrongTransferConfidence) ++strong_count;
  }
  const ByteFlags opcode_bytes = OpcodeByteFlags(context);

  int64_t hits = 0, in_range = 0, backward = 0, zero = 0, forward = 0, target_opcode = 0;
  double sum_disp = 0.0, sum_abs = 0.0, sum_sq = 0.0;
  std::vector<int32_t> list;
  int64_t buckets[16] = {};
  int64_t histogram[256] = {};
  const int32_t n = SampleLimit(context, kTargetScanSamples);
  for (int32_t i = 0; i < n; ++i) {
    const RomSample* s = SampleAt(context, i);
    if (s == nullptr) continue;
    const uint8_t* payload = s->payload();
    const int64_t size = PayloadSize(*s);
    ForEachOccurrence(*s, c, length, [&](int64_t p) {
      ++hits;
      const int32_t d = length >= 3 ? static_cast<int16_t>(ReadLe16(payload + p + 1))
                                    : static_cast<int8_t>(payload[p + 1]);
      const int64_t target = p + length + d;
      if (target >= 0 && target < size) {
        ++in_range;
        sum_disp += d;
        if (list.size() < kDisplacementListLimit) list.push_back(d);
        if (d < 0) ++backward;
        else if (d == 0) ++zero;
        else ++forward;
        if (opcode_bytes[payload[target]]) ++target_opcode;
      }
      const int32_t ad = d < 0 ? -d : d;
      sum_abs += ad;
      sum_sq += static_cast<double>(ad) * ad;
      ++buckets[std::min(ad / 16, 15)];
      if (length < 3) ++histogram[d + 128];
      return true;
    });
  }
  if (hits < kMinBranchHits) return false;

  if (hits >= kSpreadTestHits) {
    const double mean = sum_abs / hits;
    const double spread = mean > 0 ? std::sqrt(std::max(0.0, sum_sq / hits - mean * mean)) / mean : 0.0;
    double h = 0.0;
    for (int64_t k : buckets) {
      if (k == 0) continue;
      const double share = static_cast<double>(k) / hits;
      h -= share * std::log(share);
    }
    if (h / std::log(16.0) > kFlatBucketEntropy && spread > kWideSpread) return false;
  }

  double a = kBranchInRangeShare, b = kBranchOpcodeTargetShare, s_limit = kBranchDeviationLimit,
         q = kBranchNearShare;
  if (strong && strong_count >= kStrongTransfers) {
    a = kLenientBranchInRangeShare;
    b = kLenientBranchOpcodeTargetShare;
    s_limit = kLenientBranchDeviationLimit;
    q = kLenientBranchNearShare;
  }
  if (Share(in_range, hits) < a) return false;
  if (Share(zero, hits) > kMaxZeroShare) return false;
  if (backward + forward > 0 &&
      (Share(backward, backward + forward) > kMaxOneWayShare || Share(forward, backward + forward) > kMaxOneWayShare))
    return false;
  if (in_range > 0 && Share(target_opcode, in_range) < b) return false;

  if (list.size() >= kDeviationMinDisplacements) {
    const double mean = sum_disp / static_cast<double>(list.size());
    double var = 0.0;
    for (int32_t d : list) var += (d - mean) * (d - mean);
    if (std::sqrt(var / static_cast<double>(list.size())) > s_limit) return false;
  }

  int64_t near32 = 0, near64 = 0;
  for (int32_t d : list) {
    const int32_t ad = d < 0 ? -d : d;
    if (ad <= kNearDisplacement) ++near32;
    if (ad <= kFarDisplacement) ++near64;
  }
  const int64_t listed = static_cast<int64_t>(list.size());
  const float share32 = listed > 0 ? Share(near32, listed) : 0.0f;
  const float share64 = listed > 0 ? Share(near64, listed) : 0.0f;
  if (share32 < q || share64 < a) return false;

  if (length >= 3) return true;

  int64_t distinct = 0;
  for (int64_t k : histogram)
    if (k > 0) ++distinct;
  if (Share(distinct, hits) > kMaxDistinctShare) return false;
  std::vector<int64_t> counts(std::begin(histogram), std::end(histogram));
  std::sort(counts.begin(), counts.end(), std::greater<>());
  return Share(counts[0] + counts[1], hits) >= kTopTwoShare;
}

bool IsAbsoluteJump(const InductionContext& context, uint8_t c, int32_t length) {
  // The 16-bit operand must lie inside the payload as well as the instruction.
  const int64_t need = std::max(length, 3);
  static const int32_t kBases[] = {0x0000, 0x8000, 0xC000, 0x4000, 0x0200, 0x1000, 0x2000, 0x6000, 0xA000, 0xE000};
  int32_t best_base = kBases[0];
  double best_score = 0.0;
  bool first = true;
  for (int32_t base : kBases) {
    int32_t in_range = 0, even = 0;
    BaseScan(context, c, need, base, kJumpBaseScanPerSample, &in_range, &even);
    const double score = in_range + kEvenTargetWeight * even;
    if (first || score > best_score) {
      best_base = base;
      best_score = score;
      first = false;
    }
  }
  const TargetCounts t = CountAbsoluteTargets(context, c, need, best_base, OpcodeByteFlags(context));
  return t.hits >= kMinJumpHits && Share(t.in_range, t.hits) >= kJumpInRangeShare && t.in_range >= 1 &&
         Share(t.even, t.in_range) >= kJumpEvenShare && Share(t.opcode_targets, t.in_range) >= kJumpOpcodeTargetShare;
}

bool IsCall(const InductionContext& context, uint8_t c, int32_t length) {
  if (length < 3) return false;
  const uint64_t total = PayloadSum(context, context.sample_count);
  int32_t occ = 0;
  const int32_t count = context.opcodes.size();
  for (int32_t i = 0; i < count; ++i) {
    const OpcodeInfo* op = &context.opcodes[i];
    if (op->opcode_bytes[0] == c) {
      occ = op->occurrences;
      break;
    }
  }
  if (total > 0 && static_cast<double>(occ) / static_cast<double>(total) < kMinCallFrequency) return false;

  static const int32_t kBases[] = {0x0000, 0x8000, 0xC000, 0x4000};
  int32_t best_base = kBases[0], best_count = 0;
  bool first = true;
  for (int32_t base : kBases) {
    int32_t in_range = 0, even = 0;
    BaseScan(context, c, length, base, kCallBaseScanPerSample, &in_range, &even);
    if (first || in_range > best_count) {
      best_base = base;
      best_count = in_range;
      first = false;
    }
  }
  const TargetCounts t = CountAbsoluteTargets(context, c, length, best_base, OpcodeByteFlags(context));
  if (t.hits < kMinCallHits || t.in_range < 1) return false;
  if (static_cast<double>(t.in_range) / t.hits < kCallInRangeShare ||
      static_cast<double>(t.even) / t.in_range < kCallEvenShare ||
      static_cast<double>(t.opcode_targets) / t.in_range < kCallOpcodeTargetShare)
    return false;

  // Returns shortly after the targets.
  const ByteFlags returns = OpcodeByteFlags(context, kCatReturn);
  const int32_t limit = std::min(t.hits, kReturnProbeTargets);
  int32_t examined = 0, found = 0;
  const int32_t n = SampleLimit(context, kReturnScanSamples);
  for (int32_t i = 0; i < n && examined < limit; ++i) {
    const RomSample* s = SampleAt(context, i);
    if (s == nullptr) continue;
    const uint8_t* payload = s->payload();
    const int64_t size = PayloadSize(*s);
    ForEachOccurrence(*s, c, length, [&](int64_t p) {
      ++examined;
      const int64_t target = static_cast<int64_t>(ReadLe16(payload + p + 1)) - best_base;
      if (target >= 0 && target < size - 1) {
        const int64_t end = std::min(target + kReturnSearchWindow, size);
        for (int64_t q = target; q < end; ++q) {
          if (returns[payload[q]]) {
            ++found;
            break;
          }
        }
      }
      return examined < limit;
    });
  }
  if (examined == 0) return false;
  return Share(found, examined) >= kCallReturnShare;
}

void ClassifyControlFlow(InductionContext& context) {
  if (context.opcodes.size() <= 0) return;
  const int32_t count = context.opcodes.size();
  const uint64_t w = PayloadSum(context, kFrequencySamples);
  const double wd = static_cast<double>(w);
  int32_t jmp = 0, jcc = 0, call = 0, ret = 0, alu = 0, ld = 0, mem = 0;

  // First pass: operand-less opcodes become returns or NOPs; the others are
  // tested as calls, jumps and branches, then classed by their operands.
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    const int32_t n = op->operand_count;
    const int32_t occ = op->occurrences;
    const int32_t len = op->length;
    const uint8_t c = op->opcode_bytes[0];
    if (n == 0) {
      if (op->category == kCatControl) {
        const bool in_band = w > 0 && occ / wd > kReturnBandLow && occ / wd < kReturnBandHigh;
        if (in_band && occ > kMinReturnOccurrences && static_cast<uint64_t>(occ) < w / kReturnShareDivisor) {
          SetClass(*op, kCatReturn, "RET");
          op->confidence += kReturnGain;
          ++ret;
        }
      } else if (op->category == kCatUnclassified) {
        if (occ > kMinUnclassifiedReturnOccurrences &&
            static_cast<int64_t>(occ) < kReturnOccurrencesPerOpcode * static_cast<int64_t>(context.opcodes.size())) {
          SetClass(*op, kCatReturn, "RET");
          op->confidence += kReturnGain;
          ++ret;
        } else {
          SetClass(*op, kCatControl, "NOP");
          op->confidence += kNopGain;
        }
      }
      continue;
    }
    if (n < 1 || op->category != kCatUnclassified) continue;

    const int32_t fields = FieldCount(*op);
    bool wide = false, imm8 = false, has_register = false, has_relative = false, has_value = false;
    for (int32_t k = 0; k < fields; ++k) {
      const OperandField& f = op->operands[k];
      if (f.bit_width >= 8) wide = true;
      if (f.type == kOperandImmediate && f.bit_width <= 8) imm8 = true;
      if (f.type == kOperandRegister) has_register = true;
      if (f.type == kOperandRelative) has_relative = true;
      if (f.type == kOperandImmediate || f.type == kOperandAddress) has_value = true;
    }
    if (n >= 2 && has_register && has_value) {
      SetClass(*op, kCatDataProcessing, "ALU");
      op->confidence += kAluGain;
      ++alu;
      continue;
    }
    const OperandField& f0 = op->operands[0];

    // Transfer tests; the first applicable line decides. The long-operand
    // tests below repeat IsCall/IsAbsoluteJump only when not yet asked: the
    // table does not change in between, so the answer would be the same.
    bool transfer = false, asked_long = false, call_found = false;
    if (has_relative && n == 1 && (len == 2 || len == 3)) {
      transfer = IsRelativeBranch(context, c, len);
    } else if (wide && f0.bit_width >= 16 && n == 1) {
      asked_long = true;
      call_found = IsCall(context, c, len);
      if (!call_found) transfer = IsAbsoluteJump(context, c, len);
    } else if (imm8 && n == 1 && len == 2) {
      transfer = IsRelativeBranch(context, c, 2);
    } else if (!imm8 && n == 1 && len == 2 && f0.type == kOperandImmediate) {
      transfer = IsRelativeBranch(context, c, 2);
    }
    if (!call_found && !transfer && len >= 3 && !asked_long) {
      call_found = IsCall(context, c, len);
      if (!call_found) transfer = IsAbsoluteJump(context, c, len);
    }
    if (call_found) {
      SetClass(*op, kCatCall, "CALL");
      op->confidence += kCallGain;
      ++call;
      continue;
    }
    if (transfer) {
      if ((imm8 && len == 2) || has_relative || (f0.bit_width <= 8 && len == 2)) {
        SetClass(*op, kCatBranch, "Jcc");
        ++jcc;
      } else {
        SetClass(*op, kCatJump, "JMP");
        ++jmp;
      }
      op->confidence += kTransferGain;
      continue;
    }

    // Other classes.
    if (imm8 && n == 1 && len == 2) {
      SetClass(*op, kCatLoadStore, "LD");
      op->confidence += kLoadGain;
      ++ld;
    } else if (imm8 && n == 1 && len == 3) {
      SetClass(*op, kCatLoadStore, "LDW");
      op->confidence += kWordLoadGain;
      ++ld;
    } else if (wide && n == 1) {
      SetClass(*op, kCatMemory, "MEM");
      op->confidence += kMemoryGain;
      ++mem;
    } else if (has_register && n != 1) {
      // unchanged
    } else if (has_register && n == 1 && f0.bit_width >= 16) {
      SetClass(*op, kCatJump, "JMP");
      op->confidence += kRegisterJumpGain;
      ++jmp;
    } else if (n == 1 && f0.type == kOperandRegister) {
      SetClass(*op, kCatLoadStore, "UNARY");
      op->confidence += kUnaryGain;
      ++ld;
    }
  }

  // Second pass: whatever is still unclassified gets a class from its operands.
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    if (op == nullptr || op->category != kCatUnclassified) continue;
    const int32_t n = op->operand_count;
    if (n == 0) {
      SetClass(*op, kCatControl, "NOP");
      op->confidence += kFallbackNopGain;
    } else if (n == 1 && op->operands[0].type == kOperandImmediate) {
      SetClass(*op, kCatLoadStore, "LD");
      op->confidence += kFallbackLoadGain;
    } else if (n == 1 && op->operands[0].type == kOperandAddress) {
      SetClass(*op, kCatMemory, "MEM");
      op->confidence += kFallbackMemoryGain;
    } else if (n == 1) {
      SetClass(*op, kCatLoadStore, "UNKNOWN");
      op->confidence += kFallbackUnknownGain;
    } else if (n >= 2) {
      SetClass(*op, kCatDataProcessing, "ALU");
      op->confidence += kFallbackAluGain;
    }
  }

  // Best return: a program has at least one return.
  if (ret == 0 && context.opcodes.size() > kBestReturnMinTable) {
    OpcodeInfo* best = nullptr;
    double best_score = 0.0;
    for (int32_t i = 0; i < count && w > 0; ++i) {
      OpcodeInfo* op = &context.opcodes[i];
      if (op == nullptr || op->operand_count != 0 || op->category != kCatControl ||
          op->occurrences <= kMinReturnOccurrences)
        continue;
      const double r = op->occurrences / wd;
      if (r < kBestReturnMinRate || r > kBestReturnMaxRate) continue;
      const double score =
          ((r > kTypicalReturnLow && r < kTypicalReturnHigh) ? kTypicalRateScore : kAtypicalRateScore) +
          ((op->occurrences > kFrequentReturnOccurrences && op->occurrences < wd / kReturnOccurrenceDivisor)
               ? kFrequentScore
               : kInfrequentScore) +
          kReturnConfidenceWeight * op->confidence;
      if (score > best_score) {
        best_score = score;
        best = op;
      }
    }
    if (best != nullptr) {
      SetClass(*best, kCatReturn, "RET");
      best->confidence += kBestReturnGain;
      ret = 1;
    }
  }

  // Third pass: loads whose operand reads as a two-way displacement are branches.
  const int32_t n15 = SampleLimit(context, kLoadScanSamples);
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    if (op == nullptr || op->category != kCatLoadStore || op->length != 2 || op->operand_count != 1 ||
        op->operands[0].bit_width > 8)
      continue;
    int64_t hits = 0, in_range = 0, forward = 0, backward = 0;
    for (int32_t si = 0; si < n15; ++si) {
      const RomSample* s = SampleAt(context, si);
      if (s == nullptr) continue;
      const uint8_t* payload = s->payload();
      const int64_t size = PayloadSize(*s);
      ForEachOccurrence(*s, op->opcode_bytes[0], 2, [&](int64_t p) {
        ++hits;
        const int32_t d = static_cast<int8_t>(payload[p + 1]);
        if (p + 2 + d >= 0 && p + 2 + d < size) {
          ++in_range;
          if (d > 0) ++forward;
          if (d < 0) ++backward;
        }
        return true;
      });
    }
    if (hits >= kMinLoadHits && Share(in_range, hits) >= kLoadInRangeShare &&
        static_cast<double>(forward + backward) >= kMinMovingShare * hits && forward >= 1 && backward >= 1) {
      const float share = Share(forward, forward + backward);
      if (share > kMinForwardShare && share < kMaxForwardShare) {
        SetClass(*op, kCatBranch, "Jcc");
        ++jcc;
        --ld;
      }
    }
  }

  std::printf("  Control flow classification: JMP=%d Jcc=%d CALL=%d RET=%d ALU=%d LD=%d MEM=%d\n", jmp, jcc, call,
              ret, alu, ld, mem);
}
