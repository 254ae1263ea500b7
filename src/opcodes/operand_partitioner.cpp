#include "opcodes/operand_partitioner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int32_t kProbeSamples = 50;
constexpr int32_t kByteOperandSamples = 50;
constexpr int32_t kWordOperandSamples = 30;

struct OperandCounts {
  int64_t total = 0;
  int64_t negative = 0;
  int64_t positive = 0;
  int64_t small = 0;  // |v| within the near bound
  int64_t distinct = 0;
};

// True when a / b exceeds (or stays below) the bound in single precision.
bool FloatRatioAbove(int64_t a, int64_t b, double bound) {
  return static_cast<float>(a) / static_cast<float>(b) > bound;
}
bool FloatRatioBelow(int64_t a, int64_t b, double bound) {
  return static_cast<float>(a) / static_cast<float>(b) < bound;
}

// Signed 8-bit operands right after every occurrence of the opcode byte.
OperandCounts ScanByteOperands(const InductionContext& context, uint8_t opcode) {
  OperandCounts counts;
  bool seen[256] = {};
  const int32_t scanned = std::min(context.sample_count, kByteOperandSamples);
  for (int32_t s = 0; s < scanned; ++s) {
    const RomSample& sample = *context.samples[s];
    const uint8_t* p = sample.payload();
    for (uint32_t pos : sample.byte_positions[opcode]) {
      if (pos + 1ULL >= sample.payload_size) break;  // positions ascend
      const uint8_t raw = p[pos + 1];
      const int32_t v = static_cast<int8_t>(raw);
      ++counts.total;
      counts.negative += v < 0 ? 1 : 0;
      counts.positive += v > 0 ? 1 : 0;
      counts.small += (v >= -32 && v <= 32) ? 1 : 0;
      if (!seen[raw]) {
        seen[raw] = true;
        ++counts.distinct;
      }
    }
  }
  return counts;
}

// Signed little-endian 16-bit operands right after every occurrence of the
// opcode byte; `seen` is a 65536-bit bitmap that must arrive empty.
OperandCounts ScanWordOperands(const InductionContext& context, uint8_t opcode, std::vector<uint64_t>& seen) {
  OperandCounts counts;
  const int32_t scanned = std::min(context.sample_count, kWordOperandSamples);
  for (int32_t s = 0; s < scanned; ++s) {
    const RomSample& sample = *context.samples[s];
    const uint8_t* p = sample.payload();
    for (uint32_t pos : sample.byte_positions[opcode]) {
      if (pos + 2ULL >= sample.payload_size) break;  // positions ascend
      const uint16_t raw = static_cast<uint16_t>(p[pos + 1] | (p[pos + 2] << 8));
      const int32_t v = static_cast<int16_t>(raw);
      ++counts.total;
      counts.negative += v < 0 ? 1 : 0;
      counts.positive += v > 0 ? 1 : 0;
      counts.small += (v >= -512 && v <= 512) ? 1 : 0;
      uint64_t& word = seen[raw >> 6];
      const uint64_t bit = 1ULL << (raw & 63);
      if (!(word & bit)) {
        word |= bit;
        ++counts.distinct;
      }
    }
  }
  return counts;
}

bool LooksRelative8(const OperandCounts& c) {
  return c.total > 20 && c.negative >= 1 && c.positive >= 1 && FloatRatioAbove(c.small, c.total, 0.55) &&
         FloatRatioBelow(c.distinct, c.total, 0.35) && c.negative > c.positive / 3 && c.positive > c.negative / 5;
}

bool LooksRelative16(const OperandCounts& c) {
  return c.total >= 21 && c.negative >= 1 && c.positive >= 1 && FloatRatioAbove(c.small, c.total, 0.5) &&
         FloatRatioBelow(c.distinct, c.total, 0.4) && c.negative > c.positive / 4 && c.positive > c.negative / 6;
}

void SetField(OperandField& field, int32_t type, int32_t bit_offset, int32_t bit_width, double confidence,
              const char* name) {
  field.type = type;
  field.bit_offset = bit_offset;
  field.bit_width = bit_width;
  field.confidence = confidence;
  SetText(field.name, "%s", name);
}

void PartitionOne(const OperandJob& job, OpcodeInfo& info, std::vector<uint64_t>& bitmap) {
  const InductionContext& context = *job.context;
  const int32_t d = info.length - info.opcode_byte_count;
  const uint8_t opcode = info.opcode_bytes[0];
  if (d < 0) return;
  if (d == 0) {
    info.operand_count = 0;
    return;
  }
  if (d == 1) {
    info.operand_count = 1;
    OperandField& field = info.operands[0];
    // Operand bytes of the whole program with little variety look like
    // register numbers, whatever this opcode's own operands show.
    if (job.operand_variety > 8 || job.operand_entropy >= 3.0) {
      if (LooksRelative8(ScanByteOperands(context, opcode))) {
        SetField(field, kOperandRelative, 8, 8, 0.55, "rel8");
      } else {
        SetField(field, kOperandImmediate, 8, 8, 0.5, "#imm8");
      }
    } else {
      SetField(field, kOperandRegister, 8, 8, 0.6, "R");
    }
    return;
  }
  if (d == 2) {
    info.operand_count = 1;
    std::fill(bitmap.begin(), bitmap.end(), 0);
    const bool relative = LooksRelative16(ScanWordOperands(context, opcode, bitmap));
    SetField(info.operands[0], relative ? kOperandRelative : kOperandAddress, 8, 16, 0.5,
             relative ? "rel16" : "addr16");
    return;
  }
  info.operand_count = 2;
  SetField(info.operands[0], kOperandImmediate, 8, 8, 0.4, "#imm8");
  SetField(info.operands[1], kOperandAddress, 16, 16, 0.4, "addr16");
}

}  // namespace

OpcodeLookup BuildOpcodeLookup(const InductionContext& context) {
  OpcodeLookup lookup{};
  for (int32_t i = 0; i < context.opcode_count; ++i) {
    OpcodeInfo* info = context.opcodes[i].get();
    if (info && !lookup[info->opcode_bytes[0]]) lookup[info->opcode_bytes[0]] = info;
  }
  return lookup;
}

OperandProbe ProbeOperandBytes(const InductionContext& context, const OpcodeLookup& lookup, int32_t k) {
  uint64_t histogram[256] = {};
  uint64_t total = 0;
  const int32_t scanned = std::min(context.sample_count, kProbeSamples);
  for (int32_t s = 0; s < scanned; ++s) {
    const RomSample& sample = *context.samples[s];
    const uint8_t* p = sample.payload();
    for (int b = 0; b < 256; ++b) {
      if (!lookup[b] || lookup[b]->length <= k || k < 0) continue;
      for (uint32_t pos : sample.byte_positions[b]) {
        if (pos + static_cast<uint64_t>(k) >= sample.payload_size) break;  // positions ascend
        ++histogram[p[pos + k]];
        ++total;
      }
    }
  }
  OperandProbe probe;
  for (int v = 0; v < 256; ++v) probe.variety += histogram[v] > 0 ? 1 : 0;
  if (total == 0) return probe;
  const double n = static_cast<double>(total);
  for (int v = 0; v < 256; ++v) {
    if (histogram[v] == 0) continue;
    const double q = static_cast<double>(histogram[v]) / n;
    probe.entropy -= q * std::log2(q);
  }
  return probe;
}

void PartitionOperands(int32_t first, int32_t last, int32_t thread_index, OperandJob& job) {
  std::vector<uint64_t> bitmap(65536 / 64);  // distinct 16-bit values, cleared per opcode
  for (int32_t i = first; i < last; ++i) {
    OpcodeInfo* info = job.context->opcodes[i].get();
    if (!info) continue;
    if (job.progress) {
      const int32_t done = job.processed.fetch_add(1) + 1;
      if (done % 10 == 0) {
        std::printf("    [Operand] Processing %d/%d (thread %d)\n", done, job.context->opcode_count, thread_index);
      }
    }
    PartitionOne(job, *info, bitmap);
  }
}
