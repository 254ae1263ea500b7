#include "induction/isa_priors.h"

#include <algorithm>
#include <cmath>

const IsaPrior kIsaPriors[kIsaPriorCount] = {
    {"8-bit CISC (6502-like)", 8, false, 0, 1, 3, 3, 6, 151, 0.12, 0.03},
    {"16-bit CISC (x86-16-like)", 16, false, 0, 1, 6, 4, 16, 128, 0.15, 0.05},
    {"32-bit RISC (ARM-like)", 32, true, 4, 4, 4, 8, 32, 80, 0.10, 0.04},
    {"32/16 Mixed (Thumb-like)", 32, false, 0, 2, 4, 4, 16, 120, 0.12, 0.04},
    {"8-bit MCU (PIC-like)", 8, false, 0, 1, 2, 4, 32, 35, 0.08, 0.02},
    {"8-bit CISC (Z80-like)", 8, false, 0, 1, 4, 7, 16, 200, 0.14, 0.04},
    {"8-bit MCU (AVR-like)", 8, false, 0, 2, 4, 16, 32, 90, 0.10, 0.03},
};

namespace {

// Each matching trait adds kTraitMatch, a near match kTraitNearMatch. Lengths
// nearly match within kLengthSlack bytes, register counts between half the
// prior's least and twice its most.
constexpr double kTraitMatch = 0.2;
constexpr double kTraitNearMatch = 0.1;
constexpr int32_t kLengthSlack = 1;
// Table size against the prior's opcode count: a ratio strictly inside the
// close band matches, inside the loose band nearly matches.
constexpr double kCloseRatioLow = 0.3, kCloseRatioHigh = 3.0;
constexpr double kLooseRatioLow = 0.1, kLooseRatioHigh = 5.0;
// Branch and call shares within these distances of the prior's add kShareMatch.
constexpr double kBranchShareTolerance = 0.1;
constexpr double kCallShareTolerance = 0.05;
constexpr double kShareMatch = 0.1;

// The best prior is applied only when its score exceeds kMinPriorScore. An
// overall confidence under kLowOverallConfidence rises by kOverallPriorWeight
// of the score; in a table under half the prior's size, entries under
// kLowEntryConfidence rise by kEntryPriorWeight of the score.
constexpr double kMinPriorScore = 0.4;
constexpr double kLowOverallConfidence = 0.3;
constexpr double kOverallPriorWeight = 0.08;
constexpr double kLowEntryConfidence = 0.4;
constexpr double kEntryPriorWeight = 0.05;

}  // namespace

double ScoreIsaPrior(const InductionContext& context, const IsaPrior& prior) {
  // Terms are added in this order; the sums are compared with kMinPriorScore
  // unrounded.
  double score = 0.0;
  if (prior.fixed_length == context.is_fixed_length) score += kTraitMatch;

  if (context.min_instr_len >= prior.min_length && context.max_instr_len <= prior.max_length) {
    score += kTraitMatch;
  } else if (context.min_instr_len >= prior.min_length - kLengthSlack &&
             context.max_instr_len <= prior.max_length + kLengthSlack) {
    score += kTraitNearMatch;
  }

  if (context.reg_count >= prior.min_registers && context.reg_count <= prior.max_registers) {
    score += kTraitMatch;
  } else if (context.reg_count >= prior.min_registers / 2 && context.reg_count <= 2 * prior.max_registers) {
    score += kTraitNearMatch;
  }

  if (context.opcodes.size() > 0) {
    const double ratio = static_cast<double>(context.opcodes.size()) / static_cast<double>(prior.opcode_count);
    if (ratio > kCloseRatioLow && ratio < kCloseRatioHigh) {
      score += kTraitMatch;
    } else if (ratio > kLooseRatioLow && ratio < kLooseRatioHigh) {
      score += kTraitNearMatch;
    }

    // Non-empty records are counted, the slot count divides.
    int32_t branches = 0;
    int32_t calls = 0;
    const int32_t size = context.opcodes.size();
    for (int32_t i = 0; i < size; ++i) {
      const OpcodeInfo* info = &context.opcodes[i];
      if (!info) continue;
      if (info->category == kCatJump || info->category == kCatBranch) ++branches;
      if (info->category == kCatCall) ++calls;
    }
    const double b = static_cast<double>(branches) / static_cast<double>(context.opcodes.size());
    const double c = static_cast<double>(calls) / static_cast<double>(context.opcodes.size());
    if (std::fabs(b - prior.branch_share) < kBranchShareTolerance) score += kShareMatch;
    if (std::fabs(c - prior.call_share) < kCallShareTolerance) score += kShareMatch;
  }
  return score;
}

bool InjectIsaPriors(InductionContext& context) {
  const IsaPrior* best = nullptr;
  double best_score = 0.0;
  for (const IsaPrior& prior : kIsaPriors) {
    const double score = ScoreIsaPrior(context, prior);
    if (score > best_score) {
      best_score = score;
      best = &prior;
    }
  }
  if (!best || best_score <= kMinPriorScore) return true;

  if (context.overall_confidence < kLowOverallConfidence)
    context.overall_confidence += kOverallPriorWeight * best_score;

  if (context.opcodes.size() > 0 && context.opcodes.size() < best->opcode_count / 2) {
    const int32_t size = context.opcodes.size();
    for (int32_t i = 0; i < size; ++i) {
      OpcodeInfo* info = &context.opcodes[i];
      if (info && info->confidence < kLowEntryConfidence) info->confidence += kEntryPriorWeight * best_score;
    }
  }

  if (context.reg_count == 0) context.reg_count = (best->min_registers + best->max_registers) / 2;
  return true;
}
