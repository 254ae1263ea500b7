/*
 * Rates how much the induced opcode table makes the samples look like real control flow, as one
 * weighted total of seven sub-scores. ComputeCfgScore builds the table of known first bytes once
 * and hands it to the scorers. Six of them scan sample windows through ForEachWindow, some
 * blending in proportions of the opcode table, while ScoreBalance reads the table alone. The scans
 * test each byte offset rather than following instruction boundaries, so their counts include
 * chance matches inside operands. Six sub-scores are stored in the context, along with the
 * data-reference counters.
 */
#include "structure/cfg_score.h"

#include <algorithm>

#include "support/sample_scan.h"

namespace {

constexpr int64_t kMinSampleSize = 256;

// A sub-score without evidence is neutral.
constexpr double kNeutralScore = 0.5;
// Bytes of each sample scanned by the transfer scans and by the data scans;
// the data-reference score reads at most kDataRefSamples samples.
constexpr int64_t kCodeScan = 8192;
constexpr int64_t kDataScan = 4096;
constexpr int32_t kDataRefSamples = 20;
// Samples the total score reads at most.
constexpr int32_t kScoredSamples = 50;

// Structure: transfers per KiB of the window rated on a ladder.
constexpr double kBytesPerKib = 1024.0;
// Compared with a strict >, so a density of exactly 4 per KiB still rates as medium.
constexpr int32_t kDenseTransfers = 4, kMediumTransfers = 2, kSparseTransfers = 1;
constexpr double kDenseScore = 1.0, kMediumScore = 0.7, kSparseScore = 0.4, kBareScore = 0.1;

// Loops: a backward target kMinLoopSpan to kMaxLoopSpan bytes back on a known
// opcode counts as a loop; the landed share is scaled by kLoopScale. Without
// backward targets a sample rates kNoLoopScore.
constexpr int64_t kMinLoopSpan = 8;
constexpr int64_t kMaxLoopSpan = 1023;
// With this factor a landed share of two thirds already rates 1.
constexpr double kLoopScale = 1.5;
constexpr double kNoLoopScore = 0.3;

// Calls and branches blend the scanned part with the table's proportions.
constexpr double kScannedWeight = 0.6;
constexpr double kTableWeight = 0.4;

// Data references into this address range (the sound and input registers of a
// common console layout) are counted separately.
constexpr uint32_t kApuFirst = 0x4000;
constexpr uint32_t kApuLast = 0x4017;

// Branches: the first kMaxTransfers transfers of a sample; a conditional share
// of kFullConditionalShare rates 1; without transfers a sample rates
// kNoTransferScore. In the table, branches count kBranchTableFactor times.
constexpr int64_t kMaxTransfers = 50;
constexpr double kFullConditionalShare = 0.2;
constexpr double kNoTransferScore = 0.1;
// With this factor a table in which one third of the transfer entries are branches reaches the
// full table part.
constexpr double kBranchTableFactor = 3.0;

// Balance of jumps and branches: jumps without branches cost up to
// kJumpsOnlyPenalty (full at kJumpsOnlyFull jumps); more than
// kJumpExcessFactor jumps per branch cost up to kJumpExcessPenalty; having
// both rates kBothBonusScore. Then the jump share of transfer occurrences
// moves the score: above kHighJumpShare or kMidJumpShare down, below
// kLowJumpShare up; jumps with no branch occurrence cost kNoBranchPenalty.
constexpr double kJumpsOnlyPenalty = 0.3;
constexpr double kJumpsOnlyFull = 3.0;
constexpr int32_t kJumpExcessFactor = 2;
constexpr double kJumpExcessPenalty = 0.25;
constexpr double kBothBonusScore = 1.1;
constexpr double kHighJumpShare = 0.7, kHighJumpPenalty = 0.2;
constexpr double kMidJumpShare = 0.5, kMidJumpPenalty = 0.1;
constexpr double kLowJumpShare = 0.3, kLowJumpBonus = 0.1;
constexpr double kNoBranchPenalty = 0.15;

// Weights of the sub-scores in the total.
constexpr double kStructureWeight = 0.13;
constexpr double kLoopWeight = 0.18;
constexpr double kCallWeight = 0.18;
constexpr double kDataWeight = 0.10;
constexpr double kVoteWeight = 0.10;
constexpr double kBranchWeight = 0.18;
constexpr double kBalanceWeight = 0.13;

// Calls f(payload, size, window) for each of the first n samples that takes
// part (present, at least 256 bytes); f returns false to stop.
template <typename F>
void ForEachWindow(const InductionContext& context, int32_t n, int64_t window_limit, F&& f) {
  const int32_t limit = std::min(n, SampleLimit(context, n));
  for (int32_t i = 0; i < limit; ++i) {
    const RomSample* s = SampleAt(context, i);
    if (s == nullptr || PayloadSize(*s) < kMinSampleSize) continue;
    const int64_t size = PayloadSize(*s);
    // The window limits where instructions may start. The full size is passed as well because
    // operands and targets may lie beyond the window.
    if (!f(*s, s->payload(), size, std::min(size, window_limit))) return;
  }
}

// Counts table entries, not occurrences in the samples. categories is a mask of CategoryBit
// values.
int32_t CountCategory(const InductionContext& context, uint32_t categories) {
  int32_t count = 0;
  const int32_t table = context.opcodes.size();
  for (int32_t i = 0; i < table; ++i) {
    const OpcodeInfo* op = &context.opcodes[i];
    // The range check comes first because the category selects a bit of a 32-bit mask.
    if (op->category >= 0 && op->category < 32 && (categories & CategoryBit(op->category)) != 0)
      ++count;
  }
  return count;
}

double Mean(double sum, int32_t count, double fallback) { return count > 0 ? sum / count : fallback; }

// Plausible data: one of the first (up to) four bytes is neither 0x00 nor 0xFF.
bool PlausibleData(const uint8_t* payload, int64_t size, int64_t t) {
  const int64_t end = std::min(t + 4, size);
  for (int64_t q = t; q < end; ++q)
    if (payload[q] != 0x00 && payload[q] != 0xFF) return true;
  return false;
}

bool TextTarget(const uint8_t* payload, int64_t size, int64_t t) {
  // Fewer than three bytes left cannot hold the shortest accepted run.
  if (t + 3 > size) return false;
  int32_t run = 0, total = 0;
  const int64_t end = std::min(t + 32, size);
  for (int64_t q = t; q < end; ++q) {
    const uint8_t b = payload[q];
    if ((b >= 0x20 && b <= 0x7E) || b == 0x0A || b == 0x0D) {
      ++run;
      ++total;
      // Three printable or line-break bytes in a row settle it at once.
      if (run >= 3) return true;
    } else if (b == 0x00 || b == 0xFF) {
      // 0x00 and 0xFF end the text, whereas another unprintable byte only resets the run and keeps
      // the total.
      break;
    } else {
      run = 0;
    }
  }
  // Accepts broken text without a run of three: the bytes 41 42 01 43 44 00 give two runs of two
  // and a total of 4.
  return total >= 4;
}

// Looks for tile-like data: some 8-byte half of the two 16-byte rows from the target's row on must
// hold at least two bytes other than 0x00 and 0xFF.
bool PatternTarget(const uint8_t* payload, int64_t size, int64_t t) {
  if (t + 16 > size) return false;
  // Rounds down to a multiple of 16: t = 0x25 checks the rows at 0x20 and 0x30.
  const int64_t first_row = t & ~static_cast<int64_t>(15);
  for (int64_t row = first_row; row <= first_row + 16; row += 16) {
    // The first row always fits because t + 16 <= size, but the second may run past the payload.
    if (row + 16 > size) break;
    for (int64_t half = row; half < row + 16; half += 8) {
      int32_t busy = 0;
      for (int64_t q = half; q < half + 8; ++q)
        if (payload[q] >= 0x01 && payload[q] <= 0xFE) ++busy;
      if (busy >= 2) return true;
    }
  }
  return false;
}

}  // namespace

// Averages a density rating over the samples: 24 matches in a full 8192-byte window are 3 per KiB
// and rate 0.7. Dividing by the actual window keeps short samples comparable with long ones.
double ScoreStructure(const InductionContext& context, const KnownOpcodeFlags* known, int32_t n) {
  if (known == nullptr || n < 1) return kNeutralScore;
  const OpcodeMatcher matcher(context);
  const MatchFilter filter{CategoryBit(kCatJump) | CategoryBit(kCatCall) | CategoryBit(kCatBranch) |
                               CategoryBit(kCatReturn),
                           false};
  double sum = 0.0;
  int32_t samples = 0;
  ForEachWindow(context, n, kCodeScan, [&](const RomSample&, const uint8_t* payload, int64_t size, int64_t window) {
    int64_t count = 0;
    for (int64_t p = 0; p < window; ++p)
      if ((*known)[payload[p]] && matcher.Match(payload, size, p, filter) != nullptr) ++count;
    const double density = static_cast<double>(count) * kBytesPerKib / static_cast<double>(window);
    sum += density > kDenseTransfers    ? kDenseScore
           : density > kMediumTransfers ? kMediumScore
           : density > kSparseTransfers ? kSparseScore
                                        : kBareScore;
    ++samples;
    return true;
  });
  return Mean(sum, samples, kNeutralScore);
}

// Uses the raw operand value as a payload offset, without the relative adjustment WalkBlock makes.
// Ten backward targets of which four land give 1.5 * 4 / 10 = 0.6.
double ScoreLoops(const InductionContext& context, const KnownOpcodeFlags* known, int32_t n) {
  if (known == nullptr || n < 1) return kNeutralScore;
  const OpcodeMatcher matcher(context);
  const MatchFilter filter{CategoryBit(kCatJump) | CategoryBit(kCatBranch), true};
  double sum = 0.0;
  int32_t samples = 0;
  ForEachWindow(context, n, kCodeScan, [&](const RomSample&, const uint8_t* payload, int64_t size, int64_t window) {
    int64_t backward = 0, landed = 0;
    for (int64_t p = 0; p < window; ++p) {
      if (!(*known)[payload[p]]) continue;
      const OpcodeInfo* op = matcher.Match(payload, size, p, filter);
      uint32_t t = 0;
      if (op == nullptr || !OperandValueAt(*op, payload, p, &t)) continue;
      // p is a signed 64-bit value, so comparing and subtracting the unsigned t cannot wrap.
      if (t < p && t < size) {
        ++backward;
        // The span limits apply only to landed. A backward target that is too near, too far or on
        // an unknown byte still counts in backward and lowers the share.
        if (p - t >= kMinLoopSpan && p - t <= kMaxLoopSpan && (*known)[payload[t]]) ++landed;
      }
    }
    sum += backward > 0 ? std::min(kLoopScale * static_cast<double>(landed) / static_cast<double>(backward), 1.0)
                        : kNoLoopScore;
    ++samples;
    return true;
  });
  return Mean(sum, samples, kNeutralScore);
}

double ScoreCalls(const InductionContext& context, const KnownOpcodeFlags* known, int32_t n) {
  if (known == nullptr || n < 1) return kNeutralScore;
  const int32_t calls_in_table = CountCategory(context, CategoryBit(kCatCall));
  const int32_t returns_in_table = CountCategory(context, CategoryBit(kCatReturn));
  const double static_part =
      calls_in_table > 0 ? std::min(static_cast<double>(returns_in_table) / calls_in_table, 1.0) : kNeutralScore;
  const OpcodeMatcher matcher(context);
  const MatchFilter any{};
  double sum = 0.0;
  int32_t contributions = 0;
  ForEachWindow(context, n, kCodeScan, [&](const RomSample&, const uint8_t* payload, int64_t size, int64_t window) {
    int64_t calls = 0, returns = 0;
    for (int64_t p = 0; p < window; ++p) {
      if (!(*known)[payload[p]]) continue;
      const OpcodeInfo* op = matcher.Match(payload, size, p, any);
      if (op == nullptr) continue;
      if (op->category == kCatCall) ++calls;
      if (op->category == kCatReturn) ++returns;
    }
    // A sample without calls has no ratio and is left out of the mean. If no sample has calls, the
    // scanned part is neutral.
    if (calls > 0) {
      sum += std::min(static_cast<double>(returns) / static_cast<double>(calls), 1.0);
      ++contributions;
    }
    return true;
  });
  return kScannedWeight * Mean(sum, contributions, kNeutralScore) + kTableWeight * static_part;
}

// Besides the score, this writes four reference counters to the context, hence the non-const
// parameter. The early return leaves them as they were.
double ScoreDataRefs(InductionContext& context, const KnownOpcodeFlags* known, int32_t n) {
  if (known == nullptr || n < 1) return kNeutralScore;
  const OpcodeMatcher matcher(context);
  const MatchFilter filter{CategoryBit(kCatDataProcessing) | CategoryBit(kCatLoadStore) | CategoryBit(kCatMemory),
                           true};
  int32_t strings = 0, apu = 0, pattern = 0, total = 0;
  double sum = 0.0;
  int32_t samples = 0;
  ForEachWindow(context, n, kDataScan, [&](const RomSample&, const uint8_t* payload, int64_t size, int64_t window) {
    int64_t refs = 0, plausible = 0;
    for (int64_t p = 0; p < window; ++p) {
      if (!(*known)[payload[p]]) continue;
      const OpcodeInfo* op = matcher.Match(payload, size, p, filter);
      uint32_t t = 0;
      if (op == nullptr || !OperandValueAt(*op, payload, p, &t) || t >= size) continue;
      ++refs;
      ++total;
      // These tests are independent, so one reference can raise several counters and their sum may
      // exceed total.
      if (TextTarget(payload, size, t)) ++strings;
      if (PatternTarget(payload, size, t)) ++pattern;
      if (t >= kApuFirst && t <= kApuLast) ++apu;
      if (PlausibleData(payload, size, t)) ++plausible;
    }
    sum += refs > 0 ? std::min(static_cast<double>(plausible) / static_cast<double>(refs), 1.0) : kNeutralScore;
    // Counts only samples that took part, so absent or short ones do not use up the limit of 20.
    return ++samples < kDataRefSamples;
  });
  context.data_ref_strings = strings;
  context.data_ref_apu = apu;
  context.data_ref_pattern = pattern;
  context.data_ref_total = total;
  return Mean(sum, samples, kNeutralScore);
}

// Each jump, call or branch entry that has an operand votes on whether its targets land on the
// same opcode byte, and the votes are averaged. Fewer than two samples give the neutral score.
double ScoreTargetVotes(const InductionContext& context, const KnownOpcodeFlags* known, int32_t n) {
  if (known == nullptr || n < 2) return kNeutralScore;
  const int32_t table = context.opcodes.size();
  double votes = 0.0;
  int32_t voters = 0;
  for (int32_t i = 0; i < table; ++i) {
    const OpcodeInfo* op = &context.opcodes[i];
    if (op == nullptr || (op->category != kCatJump && op->category != kCatCall && op->category != kCatBranch) ||
        op->operand_count < 1 || op->length < 2)
      continue;
    ++voters;
    const int32_t width = OperandWidth(*op);
    // Targets are read only from one- or two-byte operands. Other widths cast a neutral vote, so
    // they pull the mean towards 0.5 instead of dropping out.
    if (width != 1 && width != 2) {
      votes += kNeutralScore;
      continue;
    }
    int32_t agree = 0, seen = 0;
    int32_t reference = -1;
    ForEachWindow(context, n, kDataScan, [&](const RomSample& s, const uint8_t* payload, int64_t size, int64_t window) {
      int32_t occurrences = 0;
      ForEachBytePosition(s, op->opcode_bytes[0], [&](uint32_t pos) {
        const int64_t p = pos;
        // Stopping at the first position past the window relies on positions arriving in ascending
        // order.
        if (p >= window || p + op->length > size) return false;
        if (!PatternMatches(*op, payload, size, p)) return true;
        ++occurrences;
        uint32_t t = 0;
        OperandValueAt(*op, payload, p, &t);
        if (t < size && (*known)[payload[t]]) {
          // The first landed target only sets the reference and is counted in seen but not in
          // agree: two landings on the same byte vote 1 / 2, on different bytes 0.
          if (reference < 0) reference = payload[t];
          else if (payload[t] == reference) ++agree;
          ++seen;
        }
        return occurrences < 2;
      });
      return occurrences == 0;
    });
    votes += seen > 0 ? static_cast<double>(agree) / seen : kNeutralScore;
  }
  return Mean(votes, voters, kNeutralScore);
}

// Blends the conditional share of the scanned transfers with the share of branches in the table.
// Five branches in 50 transfers rate 0.1 / 0.2 = 0.5, and two branch entries out of eight transfer
// entries give 3 * 2 / 8 = 0.75, together 0.6 * 0.5 + 0.4 * 0.75 = 0.6.
double ScoreBranches(const InductionContext& context, const KnownOpcodeFlags* known, int32_t n) {
  if (known == nullptr || n < 1) return kNeutralScore;
  const int32_t b = CountCategory(context, CategoryBit(kCatBranch));
  // Returns count in the table total here but are not among the scanned transfers below.
  const int32_t t = CountCategory(
      context, CategoryBit(kCatJump) | CategoryBit(kCatCall) | CategoryBit(kCatBranch) | CategoryBit(kCatReturn));
  const double static_part = t > 0 ? std::min(kBranchTableFactor * b / t, 1.0) : 0.0;
  const OpcodeMatcher matcher(context);
  const MatchFilter filter{CategoryBit(kCatJump) | CategoryBit(kCatCall) | CategoryBit(kCatBranch), false};
  double sum = 0.0;
  int32_t samples = 0;
  ForEachWindow(context, n, kCodeScan, [&](const RomSample&, const uint8_t* payload, int64_t size, int64_t window) {
    int64_t transfers = 0, conditionals = 0;
    // The scan ends at the 50th transfer, so a sample dense in transfers is judged by its
    // beginning.
    for (int64_t p = 0; p < window && transfers < kMaxTransfers; ++p) {
      if (!(*known)[payload[p]]) continue;
      const OpcodeInfo* op = matcher.Match(payload, size, p, filter);
      if (op == nullptr) continue;
      ++transfers;
      if (op->category == kCatBranch) ++conditionals;
    }
    sum += transfers > 0
               ? std::min((static_cast<double>(conditionals) / static_cast<double>(transfers)) / kFullConditionalShare,
                          1.0)
               : kNoTransferScore;
    ++samples;
    return true;
  });
  return kScannedWeight * Mean(sum, samples, kNeutralScore) + kTableWeight * static_part;
}

// Works in two steps, first on the number of table entries and then on their occurrences. Six jump
// and two branch entries give 1 - 0.25 * 4 / 6 = 0.83; with 60 jump and 40 branch occurrences the
// jump share of 0.6 takes off another 0.1, leaving 0.73.
double ScoreBalance(const InductionContext& context) {
  int32_t jumps = 0, branches = 0;
  int64_t jump_occ = 0, branch_occ = 0;
  const int32_t table = context.opcodes.size();
  for (int32_t i = 0; i < table; ++i) {
    const OpcodeInfo* op = &context.opcodes[i];
    if (op->category == kCatJump) {
      ++jumps;
      jump_occ += op->occurrences;
    } else if (op->category == kCatBranch) {
      ++branches;
      branch_occ += op->occurrences;
    }
  }
  double x = 1.0;
  // This case must come before the excess test, which a table with jumps and no branches would
  // also meet.
  if (jumps >= 1 && branches == 0) {
    x = 1.0 - kJumpsOnlyPenalty * std::min(jumps / kJumpsOnlyFull, 1.0);
  } else if (jumps > kJumpExcessFactor * branches) {
    x = 1.0 - kJumpExcessPenalty * std::min(static_cast<double>(jumps - branches) / jumps, 1.0);
  } else if (jumps >= 1 && branches >= 1) {
    // Starting above 1 leaves room for a penalty: after a loss of 0.1 the score is still 1, and
    // the final clamp cuts off what remains above.
    x = kBothBonusScore;
  }
  if (jump_occ > 0) {
    if (branch_occ > 0) {
      const double r = static_cast<double>(jump_occ) / static_cast<double>(jump_occ + branch_occ);
      if (r > kHighJumpShare) x -= kHighJumpPenalty;
      else if (r > kMidJumpShare) x -= kMidJumpPenalty;
      else if (r < kLowJumpShare) x += kLowJumpBonus;
    } else {
      x -= kNoBranchPenalty;
    }
  }
  return std::clamp(x, 0.0, 1.0);
}

double ComputeCfgScore(InductionContext& context) {
  // Without opcodes or samples the total is 0 rather than neutral, and the components in the
  // context keep their earlier values.
  if (context.opcodes.size() <= 0 || context.sample_count <= 0) return 0.0;
  const KnownOpcodeFlags known = BuildKnownOpcodeFlags(context);
  // The scorers take this as the number of leading samples to visit. Samples skipped as too short
  // are not replaced by later ones.
  const int32_t n = std::min(context.sample_count, kScoredSamples);
  const double structure = ScoreStructure(context, &known, n);
  const double loop = ScoreLoops(context, &known, n);
  const double call = ScoreCalls(context, &known, n);
  const double data = ScoreDataRefs(context, &known, n);
  const double xvote = ScoreTargetVotes(context, &known, n);
  const double branch = ScoreBranches(context, &known, n);
  const double balance = ScoreBalance(context);
  // balance is not stored and reaches the caller only through the total.
  context.cfg_structure = structure;
  context.cfg_loop = loop;
  context.cfg_call = call;
  context.cfg_data = data;
  context.cfg_xvote = xvote;
  context.cfg_branch = branch;
  return kStructureWeight * structure + kLoopWeight * loop + kCallWeight * call + kDataWeight * data +
         kVoteWeight * xvote + kBranchWeight * branch + kBalanceWeight * balance;
}
