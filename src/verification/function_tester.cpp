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
      record.end_reason = 3;
      break;
    }
    ++steps;
    const uint16_t pc = path.pc;
    if (pc >= size) {
      record.end_reason = 2;
      break;
    }
    if (++visits[pc] > kVisitLimit) {
      record.end_reason = 5;
      break;
    }
    const uint8_t byte = bytes[pc];
    const OpcodeInfo* info = context.opcodes.ForByte(byte);
    if (info == nullptr) {
      record.end_reason = 1;
      break;
    }
    if (static_cast<int64_t>(pc) + info->length > static_cast<int64_t>(size)) {
      record.end_reason = 2;
      break;
    }

    ++record.executed;
    if (record.executions[byte] == 0) ++record.distinct;
    ++record.executions[byte];
    if (info->operand_count >= 1) ++record.operand_bearing;
    const int32_t operand_count = std::clamp(info->operand_count, 0, 4);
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
          record.end_reason = 4;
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
      record.end_reason = 3;
      path_ended = true;
    }
    if (!path_ended && record.executed >= kStraightLineLimit && record.transfers == 0) {
      record.end_reason = 6;
      path_ended = true;
    }
    if (path_ended) {
      if (pending.empty()) break;
      path = pending.back();
      pending.pop_back();
    }
  }

  if (steps >= kStepBudget) record.end_reason = 3;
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

  double a = record.returned ? 0.65 : 0.3;
  if (record.end_reason == 0) a += 0.15;
  if (record.returns > 0) {
    if (record.calls > 0) {
      const double r = static_cast<double>(record.returns) / (record.calls + 1);
      if (r >= 0.8) {
        a += 0.15;
      } else if (r >= 0.5) {
        a += 0.08;
      }
    } else {
      a += 0.15;
    }
  } else if (record.calls == 0 && record.executed > 8) {
    a += 0.05;
  }
  if (record.end_reason == 1) a += -0.3;
  if (record.end_reason == 2) a += -0.25;
  if (record.end_reason == 5) a += -0.1;
  if (record.executed < 3) a *= 0.3;
  a = std::clamp(a, 0.0, 1.0);

  const double d = static_cast<double>(record.distinct) / record.executed;
  double b;
  if (d < 0.05) {
    b = 0.1;
  } else if (d < 0.1) {
    b = 0.3;
  } else if (d < 0.2) {
    b = 0.6;
  } else if (d < 0.35) {
    b = 0.85;
  } else if (d < 0.5) {
    b = 1.0;
  } else {
    b = 0.7;
  }
  if (record.distinct < 3 && record.executed > 10) {
    b *= 0.5;
  } else {
    if (record.distinct >= 5) b += 0.1;
    if (record.distinct >= 10) b += 0.1;
  }
  b = std::clamp(b, 0.0, 1.0);

  // Fewer than 2 instructions can never have halved B (that needs more than 10).
  double r_score;
  if (record.executed < 2 || record.operand_bearing == 0) {
    r_score = 0.5;
  } else {
    const double r = static_cast<double>(record.type_changes) / (4 * record.operand_bearing + 1);
    if (r < 0.05) {
      r_score = 1.0;
    } else if (r < 0.15) {
      r_score = 0.85;
    } else if (r < 0.3) {
      r_score = 0.6;
    } else if (r < 0.5) {
      r_score = 0.35;
    } else {
      r_score = 0.1;
    }
    if (record.operands_by_type[kOperandRegister] > 0 && record.operands_by_type[kOperandImmediate] > 0) {
      r_score += 0.1;
    }
    if (record.operands_by_type[kOperandRelative] > 0 && record.transfers > 0) r_score += 0.05;
    if (record.operands_by_type[kOperandIndexed] > 0) r_score += 0.05;
    r_score = std::clamp(r_score, 0.0, 1.0);
  }

  return std::clamp(0.45 * a + 0.25 * b + 0.3 * r_score, 0.0, 1.0);
}

void AdjustConfidenceByFunctions(InductionContext& context, const FunctionTraceRecord* records, int32_t count,
                                 const double* qualities) {
  double weight[256] = {};
  int32_t users[256] = {};
  for (int32_t f = 0; f < count; ++f) {
    if (qualities[f] < 0.15) continue;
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
    double adj = (std::min(0.5 * weight[b] / users[b], 1.0) - 0.5) * 0.15;
    if (users[b] >= 3) adj *= 1.3;
    if (users[b] >= 5) adj *= 1.5;
    adj = std::clamp(adj, -0.1, 0.15);
    info->confidence += adj;
    if (info->confidence > 1.0) info->confidence = 1.0;
    if (info->confidence < 0.01) info->confidence = 0.01;
    ++adjusted;
  }

  if (count == 0 || adjusted == 0) return;
  int32_t good = 0;
  double good_sum = 0.0;
  for (int32_t f = 0; f < count; ++f) {
    if (qualities[f] > 0.1) {
      ++good;
      good_sum += qualities[f];
    }
  }
  const double share = std::min(static_cast<double>(good) / count, 1.0);
  const double mean = good > 0 ? good_sum / good : 0.0;
  context.overall_confidence =
      std::clamp(0.7 * context.overall_confidence + 0.3 * (0.4 * share + 0.6 * mean), 0.0, 1.0);
}

bool TestFunctions(InductionContext& context) {
  if (context.function_count <= 0 || context.sample_count <= 0) return false;
  const RomSample* sample = context.samples.empty() ? nullptr : context.samples[0].get();
  if (sample == nullptr || sample->payload_size < 64) return false;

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
    if (executions[b] < 10) continue;
    const double share = static_cast<double>(taken[b]) / executions[b];
    if (share > 0.1 && share < 0.9) {
      info->category = kCatBranch;
      SetText(info->mnemonic, "%s", "Jcc");
      info->confidence -= 0.05;
    }
  }

  int32_t scored = 0;
  double scored_sum = 0.0;
  int32_t high = 0;
  int32_t mid = 0;
  int32_t low = 0;
  for (double q : qualities) {
    if (q > 0.1) {
      ++scored;
      scored_sum += q;
    }
    if (q > 0.7) {
      ++high;
    } else if (q > 0.35) {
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
