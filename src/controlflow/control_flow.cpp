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

// Flags of the first opcode bytes of the present records (optionally only
// those of one category).
ByteFlags OpcodeByteFlags(const InductionContext& context, int32_t category = -1) {
  ByteFlags flags{};
  const int32_t count = context.opcodes.size();
  for (int32_t i = 0; i < count; ++i) {
    const OpcodeInfo* op = &context.opcodes[i];
    if (op != nullptr && (category < 0 || op->category == category)) flags[op->opcode_bytes[0]] = true;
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
  const int32_t n = SampleLimit(context, 30);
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

// Counts in-range targets (and, when asked, even ones) per base over the first
// 10 samples, at most `per_sample` occurrences in each.
void BaseScan(const InductionContext& context, uint8_t c, int64_t need, int32_t base, int32_t per_sample,
              int32_t* in_range, int32_t* even) {
  const int32_t n = SampleLimit(context, 10);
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
    if (op->confidence > 0.6) strong = true;
    if (op->confidence >= 0.6) ++strong_count;
  }
  const ByteFlags opcode_bytes = OpcodeByteFlags(context);

  int64_t hits = 0, in_range = 0, backward = 0, zero = 0, forward = 0, target_opcode = 0;
  double sum_disp = 0.0, sum_abs = 0.0, sum_sq = 0.0;
  std::vector<int32_t> list;
  int64_t buckets[16] = {};
  int64_t histogram[256] = {};
  const int32_t n = SampleLimit(context, 30);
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
        if (list.size() < 65536) list.push_back(d);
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
  if (hits < 12) return false;

  if (hits >= 20) {
    const double mean = sum_abs / hits;
    const double spread = mean > 0 ? std::sqrt(std::max(0.0, sum_sq / hits - mean * mean)) / mean : 0.0;
    double h = 0.0;
    for (int64_t k : buckets) {
      if (k == 0) continue;
      const double share = static_cast<double>(k) / hits;
      h -= share * std::log(share);
    }
    if (h / std::log(16.0) > 0.85 && spread > 0.7) return false;
  }

  double a = 0.65, b = 0.18, s_limit = 35.0, q = 0.4;
  if (strong && strong_count >= 3) {
    a = 0.5525;
    b = 0.153;
    s_limit = 45.5;
    q = 0.34;
  }
  if (Share(in_range, hits) < a) return false;
  if (Share(zero, hits) > 0.18) return false;
  if (backward + forward > 0 &&
      (Share(backward, backward + forward) > 0.95 || Share(forward, backward + forward) > 0.95))
    return false;
  if (in_range > 0 && Share(target_opcode, in_range) < b) return false;

  if (list.size() >= 8) {
    const double mean = sum_disp / static_cast<double>(list.size());
    double var = 0.0;
    for (int32_t d : list) var += (d - mean) * (d - mean);
    if (std::sqrt(var / static_cast<double>(list.size())) > s_limit) return false;
  }

  int64_t near32 = 0, near64 = 0;
  for (int32_t d : list) {
    const int32_t ad = d < 0 ? -d : d;
    if (ad <= 32) ++near32;
    if (ad <= 64) ++near64;
  }
  const int64_t listed = static_cast<int64_t>(list.size());
  const float share32 = listed > 0 ? Share(near32, listed) : 0.0f;
  const float share64 = listed > 0 ? Share(near64, listed) : 0.0f;
  if (share32 < q || share64 < a) return false;

  if (length >= 3) return true;

  int64_t distinct = 0;
  for (int64_t k : histogram)
    if (k > 0) ++distinct;
  if (Share(distinct, hits) > 0.35) return false;
  std::vector<int64_t> counts(std::begin(histogram), std::end(histogram));
  std::sort(counts.begin(), counts.end(), std::greater<>());
  return Share(counts[0] + counts[1], hits) >= 0.15;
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
    BaseScan(context, c, need, base, 15, &in_range, &even);
    const double score = in_range + 0.5 * even;
    if (first || score > best_score) {
      best_base = base;
      best_score = score;
      first = false;
    }
  }
  const TargetCounts t = CountAbsoluteTargets(context, c, need, best_base, OpcodeByteFlags(context));
  return t.hits >= 15 && Share(t.in_range, t.hits) >= 0.55 && t.in_range >= 1 && Share(t.even, t.in_range) >= 0.55 &&
         Share(t.opcode_targets, t.in_range) >= 0.35;
}

bool IsCall(const InductionContext& context, uint8_t c, int32_t length) {
  if (length < 3) return false;
  const uint64_t total = PayloadSum(context, context.sample_count);
  int32_t occ = 0;
  const int32_t count = context.opcodes.size();
  for (int32_t i = 0; i < count; ++i) {
    const OpcodeInfo* op = &context.opcodes[i];
    if (op != nullptr && op->opcode_bytes[0] == c) {
      occ = op->occurrences;
      break;
    }
  }
  if (total > 0 && static_cast<double>(occ) / static_cast<double>(total) < 0.005) return false;

  static const int32_t kBases[] = {0x0000, 0x8000, 0xC000, 0x4000};
  int32_t best_base = kBases[0], best_count = 0;
  bool first = true;
  for (int32_t base : kBases) {
    int32_t in_range = 0, even = 0;
    BaseScan(context, c, length, base, 20, &in_range, &even);
    if (first || in_range > best_count) {
      best_base = base;
      best_count = in_range;
      first = false;
    }
  }
  const TargetCounts t = CountAbsoluteTargets(context, c, length, best_base, OpcodeByteFlags(context));
  if (t.hits < 20 || t.in_range < 1) return false;
  if (static_cast<double>(t.in_range) / t.hits < 0.6 || static_cast<double>(t.even) / t.in_range < 0.65 ||
      static_cast<double>(t.opcode_targets) / t.in_range < 0.5)
    return false;

  // Returns shortly after the targets.
  const ByteFlags returns = OpcodeByteFlags(context, kCatReturn);
  const int32_t limit = std::min(t.hits, 40);
  int32_t examined = 0, found = 0;
  const int32_t n = SampleLimit(context, 10);
  for (int32_t i = 0; i < n && examined < limit; ++i) {
    const RomSample* s = SampleAt(context, i);
    if (s == nullptr) continue;
    const uint8_t* payload = s->payload();
    const int64_t size = PayloadSize(*s);
    ForEachOccurrence(*s, c, length, [&](int64_t p) {
      ++examined;
      const int64_t target = static_cast<int64_t>(ReadLe16(payload + p + 1)) - best_base;
      if (target >= 0 && target < size - 1) {
        const int64_t end = std::min(target + 256, size);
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
  return Share(found, examined) >= 0.15;
}

void ClassifyControlFlow(InductionContext& context) {
  if (context.opcodes.size() <= 0) return;
  const int32_t count = context.opcodes.size();
  const uint64_t w = PayloadSum(context, 50);
  const double wd = static_cast<double>(w);
  int32_t jmp = 0, jcc = 0, call = 0, ret = 0, alu = 0, ld = 0, mem = 0;

  // Pass 1.
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    if (op == nullptr) continue;
    const int32_t n = op->operand_count;
    const int32_t occ = op->occurrences;
    const int32_t len = op->length;
    const uint8_t c = op->opcode_bytes[0];
    if (n == 0) {
      if (op->category == kCatControl) {
        const bool in_band = w > 0 && occ / wd > 0.0008 && occ / wd < 0.08;
        if (in_band && occ > 3 && static_cast<uint64_t>(occ) < w / 4) {
          SetClass(*op, kCatReturn, "RET");
          op->confidence += 0.25;
          ++ret;
        }
      } else if (op->category == kCatUnclassified) {
        if (occ > 5 && static_cast<int64_t>(occ) < 3 * static_cast<int64_t>(context.opcodes.size())) {
          SetClass(*op, kCatReturn, "RET");
          op->confidence += 0.25;
          ++ret;
        } else {
          SetClass(*op, kCatControl, "NOP");
          op->confidence += 0.1;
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
      op->confidence += 0.3;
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
      op->confidence += 0.5;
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
      op->confidence += 0.4;
      continue;
    }

    // Other classes.
    if (imm8 && n == 1 && len == 2) {
      SetClass(*op, kCatLoadStore, "LD");
      op->confidence += 0.3;
      ++ld;
    } else if (imm8 && n == 1 && len == 3) {
      SetClass(*op, kCatLoadStore, "LDW");
      op->confidence += 0.25;
      ++ld;
    } else if (wide && n == 1) {
      SetClass(*op, kCatMemory, "MEM");
      op->confidence += 0.25;
      ++mem;
    } else if (has_register && n != 1) {
      // unchanged
    } else if (has_register && n == 1 && f0.bit_width >= 16) {
      SetClass(*op, kCatJump, "JMP");
      op->confidence += 0.2;
      ++jmp;
    } else if (n == 1 && f0.type == kOperandRegister) {
      SetClass(*op, kCatLoadStore, "UNARY");
      op->confidence += 0.2;
      ++ld;
    }
  }

  // Pass 2: whatever is still unclassified gets a class from its operands.
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    if (op == nullptr || op->category != kCatUnclassified) continue;
    const int32_t n = op->operand_count;
    if (n == 0) {
      SetClass(*op, kCatControl, "NOP");
      op->confidence += 0.1;
    } else if (n == 1 && op->operands[0].type == kOperandImmediate) {
      SetClass(*op, kCatLoadStore, "LD");
      op->confidence += 0.15;
    } else if (n == 1 && op->operands[0].type == kOperandAddress) {
      SetClass(*op, kCatMemory, "MEM");
      op->confidence += 0.15;
    } else if (n == 1) {
      SetClass(*op, kCatLoadStore, "UNKNOWN");
      op->confidence += 0.1;
    } else if (n >= 2) {
      SetClass(*op, kCatDataProcessing, "ALU");
      op->confidence += 0.12;
    }
  }

  // Best return: a program has at least one return.
  if (ret == 0 && context.opcodes.size() > 10) {
    OpcodeInfo* best = nullptr;
    double best_score = 0.0;
    for (int32_t i = 0; i < count && w > 0; ++i) {
      OpcodeInfo* op = &context.opcodes[i];
      if (op == nullptr || op->operand_count != 0 || op->category != kCatControl || op->occurrences <= 3) continue;
      const double r = op->occurrences / wd;
      if (r < 0.0003 || r > 0.15) continue;
      const double score = ((r > 0.001 && r < 0.06) ? 0.5 : 0.2) +
                           ((op->occurrences > 10 && op->occurrences < wd / 8) ? 0.3 : 0.1) + 0.2 * op->confidence;
      if (score > best_score) {
        best_score = score;
        best = op;
      }
    }
    if (best != nullptr) {
      SetClass(*best, kCatReturn, "RET");
      best->confidence += 0.15;
      ret = 1;
    }
  }

  // Pass 3: loads whose operand reads as a two-way displacement are branches.
  const int32_t n15 = SampleLimit(context, 15);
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
    if (hits >= 20 && Share(in_range, hits) >= 0.55 && static_cast<double>(forward + backward) >= 0.3 * hits &&
        forward >= 1 && backward >= 1) {
      const float share = Share(forward, forward + backward);
      if (share > 0.15 && share < 0.85) {
        SetClass(*op, kCatBranch, "Jcc");
        ++jcc;
        --ld;
      }
    }
  }

  std::printf("  Control flow classification: JMP=%d Jcc=%d CALL=%d RET=%d ALU=%d LD=%d MEM=%d\n", jmp, jcc, call,
              ret, alu, ld, mem);
}
