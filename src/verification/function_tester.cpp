#include "verification/function_tester.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>


namespace {

constexpr int32_t kStepBudget = 8192;
constexpr int32_t kVisitLimit = 3;
constexpr int32_t kMaxPathLength = 512;
constexpr int32_t kMaxCallsPerPath = 7;
constexpr int32_t kCallStackSize = 8;
constexpr int32_t kMaxPending = 64;
constexpr int32_t kStraightLineLimit = 65;
// Operand fields an entry can carry.
constexpr int32_t kMaxOperands = 4;

// Why a trace ended (FunctionTraceRecord::end_reason).
constexpr int32_t kEndNone = 0;
constexpr int32_t kEndNoOpcode = 1;
constexpr int32_t kEndOutside = 2;
constexpr int32_t kEndLimit = 3;
constexpr int32_t kEndCallLimit = 4;
constexpr int32_t kEndLoop = 5;
constexpr int32_t kEndStraightLine = 6;

// Ending part of the quality: a function that returns starts higher; a clean
// end, returns matching the calls (a return-to-call ratio of kMostReturnsRatio
// or kHalfReturnsRatio), or returns without calls add; a longer straight run
// without calls or returns adds a little. Ending on an unknown opcode, outside
// the payload or in a loop costs; fewer than kMinExecuted instructions scale
// the part down.
constexpr double kReturnedScore = 0.65, kNotReturnedScore = 0.3;
constexpr double kCleanEndBonus = 0.15;
constexpr double kMostReturnsRatio = 0.8, kMostReturnsBonus = 0.15;
constexpr double kHalfReturnsRatio = 0.5, kHalfReturnsBonus = 0.08;
constexpr double kReturnsWithoutCallsBonus = 0.15;
constexpr int32_t kPlainRunExecuted = 8;
constexpr double kPlainRunBonus = 0.05;
constexpr double kNoOpcodePenalty = 0.3;
constexpr double kOutsidePenalty = 0.25;
constexpr double kLoopPenalty = 0.1;
constexpr int32_t kMinExecuted = 3;
constexpr double kFewExecutedFactor = 0.3;

// Variety part: the share of distinct opcodes among executed instructions on a
// ladder; a moderate share rates best. Fewer than kFewDistinct distinct
// opcodes over more than kManyExecuted instructions halve it; kSomeDistinct
// and kManyDistinct distinct opcodes add kDistinctBonus each.
constexpr double kRareDistinctShare = 0.05, kRareDistinctScore = 0.1;
constexpr double kLowDistinctShare = 0.1, kLowDistinctScore = 0.3;
constexpr double kFairDistinctShare = 0.2, kFairDistinctScore = 0.6;
constexpr double kGoodDistinctShare = 0.35, kGoodDistinctScore = 0.85;
constexpr double kBestDistinctShare = 0.5, kBestDistinctScore = 1.0;
constexpr double kHighDistinctScore = 0.7;
constexpr int32_t kFewDistinct = 3;
constexpr int32_t kManyExecuted = 10;
constexpr double kFewDistinctFactor = 0.5;
constexpr int32_t kSomeDistinct = 5, kManyDistinct = 10;
constexpr double kDistinctBonus = 0.1;

// Consistency part: operand type changes per operand slot on a ladder, fewer
// rating higher; without evidence it is kNeutralConsistency. Register and
// immediate operands together, relative operands with transfers, and indexed
// operands add.
constexpr double kNeutralConsistency = 0.5;
constexpr double kStableTypes = 0.05, kStableTypesScore = 1.0;
constexpr double kSteadyTypes = 0.15, kSteadyTypesScore = 0.85;
constexpr double kMixedTypes = 0.3, kMixedTypesScore = 0.6;
constexpr double kUnsteadyTypes = 0.5, kUnsteadyTypesScore = 0.35;
constexpr double kChaoticTypesScore = 0.1;
constexpr double kRegisterImmediateBonus = 0.1;
constexpr double kRelativeTransferBonus = 0.05;
constexpr double kIndexedBonus = 0.05;

// Weights of the ending, variety and consistency parts in the quality.
constexpr double kEndingWeight = 0.45;
constexpr double kVarietyWeight = 0.25;
constexpr double kConsistencyWeight = 0.3;

// Confidence adjustment: functions of quality kMinTrustedQuality or more
// vote for their opcodes with log-weighted executions; half the mean vote,
// capped at 1 and centred on kNeutralVote, moves the confidence by up to
// kAdjustStep. Opcodes used by kSharedUsers or kWidelyUsers functions move
// further; a move stays within kMaxDrop and kMaxRise, the confidence at least
// kMinConfidence.
constexpr double kMinTrustedQuality = 0.15;
constexpr double kVoteScale = 0.5;
constexpr double kNeutralVote = 0.5;
constexpr double kAdjustStep = 0.15;
constexpr int32_t kSharedUsers = 3;
constexpr double kSharedUsersFactor = 1.3;
constexpr int32_t kWidelyUsers = 5;
constexpr double kWidelyUsersFactor = 1.5;
constexpr double kMaxDrop = -0.1, kMaxRise = 0.15;
constexpr double kMinConfidence = 0.01;
// Functions above kScoredQuality count as scored; overall_confidence keeps
// kKeptOverallWeight of itself and takes the rest from the scored share and
// their mean quality.
constexpr double kScoredQuality = 0.1;
constexpr double kKeptOverallWeight = 0.7, kFunctionOverallWeight = 0.3;
constexpr double kScoredShareWeight = 0.4, kScoredMeanWeight = 0.6;

// The first sample needs kMinPayload bytes to test functions.
constexpr uint64_t kMinPayload = 64;
// A jump executed at least kMinJumpExecutions times and taken on a share
// strictly between kMinTakenShare and kMaxTakenShare becomes a conditional
// branch and loses kBranchConfidenceCost.
constexpr int64_t kMinJumpExecutions = 10;
constexpr double kMinTakenShare = 0.1, kMaxTakenShare = 0.9;
constexpr double kBranchConfidenceCost = 0.05;
// Quality bands of the printed distribution.
constexpr double kHighQuality = 0.7, kMidQuality = 0.35;

struct Frame {
  uint16_t return_pc;
  int32_t path_length;
  int32_t call_count;
};

struct PathState {
  uint16_t pc = 0;
  int32_t path_length = 0;
  int32_t call_count = 0;
  int32_t call_depth = 0;
  Frame stack[kCallStackSize] = {};
  int32_t stack_size = 0;
};

}  // namespace

void TraceFunctionPaths(const InductionContext& context, const RomSample& sample, uint32_t start,
                        FunctionTraceRecord& record) {
  record = FunctionTraceRecord{};
  const uint8_t* bytes = sample.payload();
  const uint64_t size = sample.payload_size;
  std::vector<uint8_t> visits(65536, 0);
  int32_t remembered_type[4] = {};
  std::vector<PathState> pending;
  pending.reserve(kMaxPending);
  PathState path;
  path.pc = static_cast<uint16_t>(start);
  int32_t steps = 0;

  for (;;) {
    if (steps >= kStepBudget) {
      record.end_reason = kEndLimit;
      break;
    }
    ++steps;
    const uint16_t pc = path.pc;
    if (pc >= size) {
      record.end_reason = kEndOutside;
      break;
    }
    if (++visits[pc] > kVisitLimit) {
      record.end_reason = kEndLoop;
      break;
    }
    const uint8_t byte = bytes[pc];
    const OpcodeInfo* info = context.opcodes.ForByte(byte);
    if (info == nullptr) {
      record.end_reason = kEndNoOpcode;
      break;
    }
    if (static_cast<int64_t>(pc) + info->length > static_cast<int64_t>(size)) {
      record.end_reason = kEndOutside;
      break;
    }

    ++record.executed;
    if (record.executions[byte] == 0) ++record.distinct;
    ++record.executions[byte];
    if (info->operand_count >= 1) ++record.operand_bearing;
    const int32_t operand_count = std::clamp(info->operand_count, 0, kMaxOperands);
    for (int32_t i = 0; i < operand_count; ++i) {
      const int32_t type = info->operands[i].type;
      if (type >= 0 && type < 8) ++record.operands_by_type[type];
      if (remembered_type[i] != kOperandUnresolved && remembered_type[i] != type) ++record.type_changes;
      remembered_type[i] = type;
    }

    const uint16_t next = static_cast<uint16_t>(pc + info->length);
    // The operand follows the opcode pattern; a value that would lie past the
    // payload reads as 0.
    bool has_target = false;
    uint16_t target = 0;
    if (operand_count >= 1) {
      const OperandField& operand = info->operands[0];
      const int64_t at = static_cast<int64_t>(pc) + info->opcode_byte_count;
      const bool in_payload = at >= 0 && static_cast<uint64_t>(at) < size;
      const uint16_t relative = static_cast<uint16_t>(next + (in_payload ? static_cast<int8_t>(bytes[at]) : 0));
      if (operand.type == kOperandRelative) {
        target = relative;
        has_target = true;
      } else if (operand.bit_width == 16) {
        if (at >= 0 && static_cast<uint64_t>(at) + 2 <= size) {
          target = static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
        }
        has_target = true;
      } else if (operand.type == kOperandImmediate) {
        target = relative;
        has_target = true;
      }
    }

    bool path_ended = false;
    switch (info->category) {
      case kCatJump:
        ++record.transfers;
        ++record.jump_executions[byte];
        if (has_target && target < size) {
          ++record.taken[byte];
          if (next < size && static_cast<int32_t>(pending.size()) < kMaxPending) {
            PathState saved = path;
            saved.pc = next;
            saved.path_length = path.path_length + 1;
            pending.push_back(saved);
          }
          ++path.path_length;
          path.pc = target;
        } else {
          ++path.path_length;
          path.pc = next;
        }
        break;
      case kCatCall:
        ++record.transfers;
        ++record.calls;
        if (!has_target) {
          ++path.path_length;
          path.pc = next;
        } else if (path.call_count >= kMaxCallsPerPath) {
          record.end_reason = kEndCallLimit;
          path_ended = true;
        } else if (target < size) {
          path.stack[path.stack_size++] = Frame{next, path.path_length + 1, path.call_count + 1};
          ++path.call_depth;
          ++path.call_count;
          ++path.path_length;
          path.pc = target;
        } else {
          ++path.path_length;
          path.pc = next;
        }
        break;
      case kCatBranch:
        ++record.transfers;
        ++record.jump_executions[byte];
        if (has_target && target < size && target != next && static_cast<int32_t>(pending.size()) < kMaxPending) {
          PathState saved = path;
          saved.pc = target;
          saved.path_length = path.path_length + 1;
          pending.push_back(saved);
        }
        ++path.path_length;
        path.pc = next;
        break;
      case kCatReturn:
        ++record.transfers;
        ++record.returns;
        record.returned = true;
        if (path.stack_size == 0) {
          path_ended = true;
        } else {
          const Frame& frame = path.stack[--path.stack_size];
          path.pc = frame.return_pc;
          path.path_length = frame.path_length;
          path.call_count = frame.call_count;
          --path.call_depth;
        }
        break;
      default:
        ++path.path_length;
        path.pc = next;
        break;
    }

    if (!path_ended && path.path_length > kMaxPathLength) {
      record.end_reason = kEndLimit;
      path_ended = true;
    }
    if (!path_ended && record.executed >= kStraightLineLimit && record.transfers == 0) {
      record.end_reason = kEndStraightLine;
      path_ended = true;
    }
    if (path_ended) {
      if (pending.empty()) break;
      path = pending.back();
      pending.pop_back();
    }
  }

  if (steps >= kStepBudget) record.end_reason = kEndLimit;
  // Paths still pending are credited with their first instruction while steps
  // are left, newest first.
  while (!pending.empty() && steps < kStepBudget) {
    ++steps;
    const uint16_t pc = pending.back().pc;
    pending.pop_back();
    if (pc >= size || visits[pc] > kVisitLimit) continue;
    ++visits[pc];
    const uint8_t byte = bytes[pc];
    const OpcodeInfo* info = context.opcodes.ForByte(byte);
    if (info == nullptr) continue;
    ++record.executed;
    if (record.executions[byte] == 0) ++record.distinct;
    ++record.executions[byte];
    if (info->category == kCatJump) ++record.taken[byte];
    if (info->category == kCatJump || info->category == kCatBranch) ++record.jump_executions[byte];
  }
}

double FunctionQuality(const FunctionTraceRecord& record) {
  if (record.executed == 0) return 0.0;

  // Ending part.
  double a = record.returned ? kReturnedScore : kNotReturnedScore;
  if (record.end_reason == kEndNone) a += kCleanEndBonus;
  if (record.returns > 0) {
    if (record.calls > 0) {
      const double r = static_cast<double>(record.returns) / (record.calls + 1);
      if (r >= kMostReturnsRatio) {
        a += kMostReturnsBonus;
      } else if (r >= kHalfReturnsRatio) {
        a += kHalfReturnsBonus;
      }
    } else {
      a += kReturnsWithoutCallsBonus;
    }
  } else if (record.calls == 0 && record.executed > kPlainRunExecuted) {
    a += kPlainRunBonus;
  }
  if (record.end_reason == kEndNoOpcode) a -= kNoOpcodePenalty;
  if (record.end_reason == kEndOutside) a -= kOutsidePenalty;
  if (record.end_reason == kEndLoop) a -= kLoopPenalty;
  if (record.executed < kMinExecuted) a *= kFewExecutedFactor;
  a = std::clamp(a, 0.0, 1.0);

  // Variety part.
  const double d = static_cast<double>(record.distinct) / record.executed;
  double b;
  if (d < kRareDistinctShare) {
    b = kRareDistinctScore;
  } else if (d < kLowDistinctShare) {
    b = kLowDistinctScore;
  } else if (d < kFairDistinctShare) {
    b = kFairDistinctScore;
  } else if (d < kGoodDistinctShare) {
    b = kGoodDistinctScore;
  } else if (d < kBestDistinctShare) {
    b = kBestDistinctScore;
  } else {
    b = kHighDistinctScore;
  }
  if (record.distinct < kFewDistinct && record.executed > kManyExecuted) {
    b *= kFewDistinctFactor;
  } else {
    if (record.distinct >= kSomeDistinct) b += kDistinctBonus;
    if (record.distinct >= kManyDistinct) b += kDistinctBonus;
  }
  b = std::clamp(b, 0.0, 1.0);

  // Consistency part; a trace of a single instruction or without operands
  // shows no type changes to judge.
  double r_score;
  if (record.executed < 2 || record.operand_bearing == 0) {
    r_score = kNeutralConsistency;
  } else {
    const double r = static_cast<double>(record.type_changes) / (kMaxOperands * record.operand_bearing + 1);
    if (r < kStableTypes) {
      r_score = kStableTypesScore;
    } else if (r < kSteadyTypes) {
      r_score = kSteadyTypesScore;
    } else if (r < kMixedTypes) {
      r_score = kMixedTypesScore;
    } else if (r < kUnsteadyTypes) {
      r_score = kUnsteadyTypesScore;
    } else {
      r_score = kChaoticTypesScore;
    }
    if (record.operands_by_type[kOperandRegister] > 0 && record.operands_by_type[kOperandImmediate] > 0) {
      r_score += kRegisterImmediateBonus;
    }
    if (record.operands_by_type[kOperandRelative] > 0 && record.transfers > 0) r_score += kRelativeTransferBonus;
    if (record.operands_by_type[kOperandIndexed] > 0) r_score += kIndexedBonus;
    r_score = std::clamp(r_score, 0.0, 1.0);
  }

  return std::clamp(kEndingWeight * a + kVarietyWeight * b + kConsistencyWeight * r_score, 0.0, 1.0);
}

void AdjustConfidenceByFunctions(InductionContext& context, const FunctionTraceRecord* records, int32_t count,
                                 const double* qualities) {
  double weight[256] = {};
  int32_t users[256] = {};
  for (int32_t f = 0; f < count; ++f) {
    if (qualities[f] < kMinTrustedQuality) continue;
    for (int b = 0; b < 256; ++b) {
      const int32_t c = records[f].executions[b];
      if (c > 0) {
        weight[b] += std::log(c + 1.0) * qualities[f];
        ++users[b];
      }
    }
  }

  int32_t adjusted = 0;
  const int32_t slots = std::min<int32_t>(context.opcodes.size(), static_cast<int32_t>(context.opcodes.size()));
  for (int32_t k = 0; k < slots; ++k) {
    OpcodeInfo* info = &context.opcodes[k];
    if (info == nullptr) continue;
    const uint8_t b = info->opcode_bytes[0];
    if (users[b] == 0) continue;
    double adj = (std::min(kVoteScale * weight[b] / users[b], 1.0) - kNeutralVote) * kAdjustStep;
    if (users[b] >= kSharedUsers) adj *= kSharedUsersFactor;
    if (users[b] >= kWidelyUsers) adj *= kWidelyUsersFactor;
    adj = std::clamp(adj, kMaxDrop, kMaxRise);
    info->confidence += adj;
    if (info->confidence > 1.0) info->confidence = 1.0;
    if (info->confidence < kMinConfidence) info->confidence = kMinConfidence;
    ++adjusted;
  }

  if (count == 0 || adjusted == 0) return;
  int32_t good = 0;
  double good_sum = 0.0;
  for (int32_t f = 0; f < count; ++f) {
    if (qualities[f] > kScoredQuality) {
      ++good;
      good_sum += qualities[f];
    }
  }
  const double share = std::min(static_cast<double>(good) / count, 1.0);
  const double mean = good > 0 ? good_sum / good : 0.0;
  context.overall_confidence =
      std::clamp(kKeptOverallWeight * context.overall_confidence +
                     kFunctionOverallWeight * (kScoredShareWeight * share + kScoredMeanWeight * mean),
                 0.0, 1.0);
}

bool TestFunctions(InductionContext& context) {
  if (context.function_count <= 0 || context.sample_count <= 0) return false;
  const RomSample* sample = context.samples.empty() ? nullptr : context.samples[0].get();
  if (sample == nullptr || sample->payload_size < kMinPayload) return false;

  const int32_t functions = std::min(context.function_count, kMaxFunctions);
  std::vector<FunctionTraceRecord> records;
  std::vector<double> qualities;
  std::vector<uint8_t> tested(65536, 0);
  for (int32_t f = 0; f < functions; ++f) {
    const uint32_t start = context.func_start[f];
    if (start >= 65536 || tested[start] != 0) continue;
    tested[start] = 1;
    records.emplace_back();
    TraceFunctionPaths(context, *sample, start, records.back());
    qualities.push_back(FunctionQuality(records.back()));
  }
  const int32_t count = static_cast<int32_t>(records.size());

  // An unconditional jump that is taken only part of the time behaves like a
  // conditional branch.
  int64_t taken[256] = {};
  int64_t executions[256] = {};
  for (const FunctionTraceRecord& record : records) {
    for (int b = 0; b < 256; ++b) {
      taken[b] += record.taken[b];
      executions[b] += record.jump_executions[b];
    }
  }
  const int32_t slots = std::min<int32_t>(context.opcodes.size(), static_cast<int32_t>(context.opcodes.size()));
  for (int32_t k = 0; k < slots; ++k) {
    OpcodeInfo* info = &context.opcodes[k];
    if (info == nullptr || info->category != kCatJump) continue;
    const uint8_t b = info->opcode_bytes[0];
    if (executions[b] < kMinJumpExecutions) continue;
    const double share = static_cast<double>(taken[b]) / executions[b];
    if (share > kMinTakenShare && share < kMaxTakenShare) {
      info->category = kCatBranch;
      SetText(info->mnemonic, "%s", "Jcc");
      info->confidence -= kBranchConfidenceCost;
    }
  }

  int32_t scored = 0;
  double scored_sum = 0.0;
  int32_t high = 0;
  int32_t mid = 0;
  int32_t low = 0;
  for (double q : qualities) {
    if (q > kScoredQuality) {
      ++scored;
      scored_sum += q;
    }
    if (q > kHighQuality) {
      ++high;
    } else if (q > kMidQuality) {
      ++mid;
    } else {
      ++low;
    }
  }
  const double consensus = scored > 0 ? scored_sum / scored : 0.0;

  AdjustConfidenceByFunctions(context, records.data(), count, qualities.data());

  std::printf("  Function consensus score: %.1f%%\n", consensus * 100.0);
  std::printf("  Functions tested: %d, scored: %d (quality > 0.1)\n", count, scored);
  std::printf("  Quality distribution: high=%d, mid=%d, low=%d\n", high, mid, low);
  std::printf("  Overall confidence adjusted: %.1f%%\n", context.overall_confidence * 100.0);
  return true;
}
