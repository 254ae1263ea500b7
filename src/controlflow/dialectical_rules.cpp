#include "controlflow/dialectical_rules.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "support/sample_scan.h"

namespace {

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

// Longest back-to-back run of the opcode at its own stride in the first 15
// samples, and the number of runs of two or more.
Cluster MeasureRuns(const InductionContext& context, const OpcodeInfo& op) {
  Cluster cluster{op.opcode_bytes[0], 0, 0};
  const uint8_t c = op.opcode_bytes[0];
  const int64_t len = op.length;
  if (len < 1) return cluster;
  const int32_t n = SampleLimit(context, 15);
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
      while (run < 32) {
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
  const uint64_t w30 = PayloadSum(context, 30);
  const int32_t n10 = SampleLimit(context, 10);

  // Rule 1: jumps that repeat back to back are fill bytes, not jumps.
  std::vector<Cluster> clusters;
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    if (op == nullptr || op->category != kCatJump) continue;
    if (op->length == 1) {
      SetClass(*op, kCatControl, "NOP");
      op->confidence /= 2.0;
      continue;
    }
    const Cluster cluster = MeasureRuns(context, *op);
    if (cluster.longest >= 3) clusters.push_back(cluster);
  }
  for (const Cluster& cluster : clusters) {
    for (int32_t i = 0; i < count; ++i) {
      OpcodeInfo* op = &context.opcodes[i];
      if (op == nullptr || op->category != kCatJump || op->opcode_bytes[0] != cluster.byte) continue;
      if (cluster.longest < 4) {
        op->confidence -= std::min(0.3 * cluster.longest, 0.5);
        if (op->confidence < 0.15) {
          SetClass(*op, kCatMemory, "DATA");
          op->confidence = 0.2;
        }
      } else {
        SetClass(*op, kCatMemory, "DATA");
        op->confidence = 0.15;
      }
      break;
    }
  }

  // Rule 2: one return stays; the others lose confidence.
  std::vector<OpcodeInfo*> returns;
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    if (op != nullptr && op->category == kCatReturn) returns.push_back(op);
  }
  if (returns.size() >= 2) {
    auto score = [&](const OpcodeInfo* op) {
      if (w30 == 0) return op->confidence;
      const double r = op->occurrences / static_cast<double>(w30);
      return op->confidence + ((r > 0.002 && r < 0.04) ? 0.3 : (r > 0.001 && r < 0.06) ? 0.15 : 0.0);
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
      op->confidence -= 0.15;
      if (op->confidence < 0.25) SetClass(*op, kCatControl, "NOP");
    }
  }

  // Rules 3 and 4: calls and branches sit among arithmetic, loads and branches.
  auto neighbourhood = [&](const OpcodeInfo& op, int64_t reach_before, bool look_after) {
    ContextCounts counts;
    for (int32_t si = 0; si < n10 && counts.hits < 200; ++si) {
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
          for (int64_t q = p + op.length; q < p + op.length + 16 && q < size; ++q) {
            if (KnownIn(context, payload[q], {kCatBranch, kCatDataProcessing, kCatLoadStore, kCatMemory})) {
              ++counts.after;
              break;
            }
          }
        }
        return counts.hits < 200;
      });
    }
    return counts;
  };
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    if (op == nullptr || op->category != kCatCall) continue;
    const ContextCounts c = neighbourhood(*op, 16, true);
    if (c.hits <= 10) continue;
    const double before = static_cast<double>(c.before) / c.hits;
    const double after = static_cast<double>(c.after) / c.hits;
    if (before < 0.15 && after < 0.15) {
      op->confidence -= 0.2;
      if (op->confidence < 0.25) SetClass(*op, kCatMemory, "MEM");
    } else if (before > 0.3 || after > 0.3) {
      op->confidence += 0.1;
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    if (op == nullptr || op->category != kCatBranch) continue;
    const ContextCounts c = neighbourhood(*op, 12, false);
    if (c.hits <= 10) continue;
    const double before = static_cast<double>(c.before) / c.hits;
    if (before < 0.15) {
      op->confidence -= 0.2;
      if (op->confidence < 0.25) SetClass(*op, kCatLoadStore, "LD");
    } else if (before > 0.3) {
      op->confidence += 0.1;
    }
  }

  // Rule 5: families (same length, opcode bytes within two bits) classified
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
      if (op != nullptr && !visited[q] && op->length == head->length &&
          WithinTwoBits(op->opcode_bytes[0], head->opcode_bytes[0]))
        members.push_back(q);
    }
    if (members.size() < 3) continue;
    ++families;
    bool alike = true;
    int64_t sum = 0;
    for (int32_t q : members) {
      visited[q] = true;
      const OpcodeInfo* op = &context.opcodes[q];
      if (op->category != head->category) alike = false;
      sum += static_cast<int64_t>(100.0 * op->confidence);
    }
    if (members.size() < 4 || !alike) continue;
    const double a = static_cast<double>(sum) / (100.0 * static_cast<double>(members.size()));
    const int32_t length = head->length;
    const uint8_t byte = head->opcode_bytes[0];
    for (int32_t q = 0; q < count; ++q) {
      OpcodeInfo* op = &context.opcodes[q];
      if (op == nullptr || op->length != length || !WithinTwoBits(op->opcode_bytes[0], byte)) continue;
      if (op->confidence < 0.5 * a) op->confidence = 0.7 * a;
      op->confidence += 0.05;
    }
  }

  std::printf("  Dialectical rules applied: %d JMP clusters penalized, %d opcode families detected\n",
              static_cast<int32_t>(clusters.size()), families);
}
