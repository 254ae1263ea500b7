#include "structure/function_length.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "support/sample_scan.h"
#include "structure/function_detection.h"
#include "support/opcode_scan.h"

namespace {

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
  const int64_t end = std::min(target + 512, size);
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
  const int32_t n = SampleLimit(context, 5);
  for (int32_t i = 0; i < n; ++i) {
    const RomSample* s = SampleAt(context, i);
    if (s == nullptr || PayloadSize(*s) < 3) continue;
    const uint8_t* payload = s->payload();
    const int64_t size = PayloadSize(*s);
    // A walk depends only on its target (at most 65536 of them): each
    // target that failed once need not be walked again.
    std::vector<bool> walked(65536, false);
    for (int32_t b = 0; b < 256; ++b) {
      const OpcodeInfo* e = context.opcodes.ForByte(b);
      if (e == nullptr || e->category != kCatCall || e->length != 3 || e->operand_count < 1 ||
          (e->opcode_byte_count != 1 && e->opcode_byte_count != 2))
        continue;
      bool reached = false;
      ForEachBytePosition(*s, static_cast<uint8_t>(b), [&](uint32_t pos) {
        const int64_t q = pos;
        if (q + 3 > size) return false;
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
  if (m >= 64 && m <= 512) score = 0.35;
  else if (m >= 32 && m <= 1024) score = 0.25;
  else if (m >= 16 && m < 32) score = 0.15;
  else if (m >= 8 && m < 16) score = (m - 8) / 96 + 0.05;

  if (big >= 128) score += 0.2;
  else if (big >= 64) score += 0.15;
  else if (big >= 32) score += 0.1;
  else if (big >= 16) score += static_cast<double>(big - 16) / 160 + 0.05;

  int32_t long_count = 0, short_count = 0;
  for (int32_t k = 0; k < stats.count; ++k) {
    const int64_t l = std::max<int64_t>(static_cast<int64_t>(context.func_end[k]) - context.func_start[k], 0);
    if (l >= 64) ++long_count;
    if (l < 24) ++short_count;
  }
  const double long_share = static_cast<double>(long_count) / stats.count;
  const double short_share = static_cast<double>(short_count) / stats.count;
  score += long_share > 0.3 ? 0.25 : long_share > 0.1 ? 0.15 : long_share > 0 ? 0.05 : 0.0;
  score += short_share < 0.3 ? 0.2 : short_share < 0.5 ? 0.15 : short_share < 0.7 ? 0.1 : 0.05;
  return score;
}

double RetCandidateScore(const InductionContext& context, const OpcodeInfo* entry) {
  if (entry == nullptr || entry->category != kCatReturn) return 0.0;
  const uint8_t c = entry->opcode_bytes[0];

  const uint64_t total = PayloadSum(context, 30);
  double score = -0.1;
  if (total > 0) {
    const double rate = entry->occurrences / static_cast<double>(total);
    if (rate > 0.002 && rate < 0.04) score = 0.3;
    else if (rate > 0.001 && rate < 0.06) score = 0.15;
    else if (rate >= 0.06) score = -0.3;
  }
  score += entry->confidence > 0.7 ? 0.25 : entry->confidence > 0.5 ? 0.15 : 0.0;

  // What follows a return: often a jump, call or branch target.
  int32_t occurrences = 0, followed = 0;
  const int32_t n10 = SampleLimit(context, 10);
  for (int32_t i = 0; i < n10 && occurrences < 200; ++i) {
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
      return occurrences < 200;
    });
  }
  if (occurrences > 0) {
    const double share = static_cast<double>(followed) / occurrences;
    score += share > 0.3 ? 0.25 : share > 0.15 ? 0.1 : 0.0;
  }

  if (ReachedFromCall(context, c)) score += 0.2;

  const SizeStats stats = FunctionSizes(context);
  if (stats.count >= 1) {
    const int64_t a = stats.sum / stats.count;
    if (a >= 1 && a <= 31 && static_cast<int64_t>(entry->occurrences) > 3 * static_cast<int64_t>(stats.count))
      score -= 0.3;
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
  if (stats.count == 0 || mean < 16) keep = 0;
  else if (mean < 32) keep = 1;
  else keep = list[0].rank > 0.5 ? 2 : 1;

  int32_t demoted = 0;
  for (size_t k = keep; k < list.size(); ++k) {
    SetClass(*list[k].op, kCatControl, "NOP");
    list[k].op->confidence *= 0.8;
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
    if (op.confidence >= 0.7) continue;
    if (op.operand_count > 0) SetClass(op, kCatMemory, "MEM");
    else SetClass(op, kCatControl, "NOP");
    op.confidence *= 0.8;
    ++demoted;
  }
  return demoted;
}

int32_t ExpandOneByteInstructions(InductionContext& context) {
  const uint64_t total = PayloadSum(context, 10);
  const int32_t n5 = SampleLimit(context, 5);
  std::vector<Ranked> candidates;
  const int32_t count = context.opcodes.size();
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    if (op == nullptr || op->length != 1 || IsTransferCategory(op->category) || op->category == kCatReturn) continue;
    const uint8_t c = op->opcode_bytes[0];
    const double rate = total > 0 ? op->occurrences / static_cast<double>(total) : 0.0;
    int32_t occurrences = 0, control = 0, plain = 0;
    for (int32_t si = 0; si < n5 && occurrences < 200; ++si) {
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
        return occurrences < 200;
      });
    }
    if (occurrences < 3) continue;
    const double plain_share = static_cast<double>(plain) / occurrences;
    const double control_share = static_cast<double>(control) / occurrences;
    double score = 0.0;
    if (plain_share > 0.5) score += 0.4;
    if (plain_share > 0.3) score += 0.2;
    if (control_share < 0.2) score += 0.2;
    if (rate > 0.002 && rate < 0.06) score += 0.2;
    candidates.push_back({op, score});
  }
  ExchangeSort(candidates, [](const Ranked& j, const Ranked& i) { return j.rank > i.rank; });

  const size_t considered = candidates.size() > 20 ? candidates.size() / 3 : candidates.size();
  int32_t expanded = 0;
  for (size_t k = 0; k < considered; ++k) {
    if (candidates[k].rank < 0.4) break;
    OpcodeInfo& op = *candidates[k].op;
    op.length = 2;
    op.operand_count = 1;
    OperandField& f = op.operands[0];
    f.type = kOperandUnresolved;
    f.bit_offset = 8;
    f.bit_width = 8;
    f.confidence = 0.3;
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
  if (s >= 0.7) {
    std::printf("  Func length distribution OK, no convergence needed.\n");
    return;
  }
  for (int32_t r = 0; r <= 4; ++r) {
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
    if (!(next > s + 0.005)) {
      std::printf("  [Round %d] Convergence stalled, stopping.\n", r);
      return;
    }
    s = next;
    if (next >= 0.7) {
      std::printf("  [Round %d] Func length distribution converged!\n", r);
      return;
    }
  }
}
