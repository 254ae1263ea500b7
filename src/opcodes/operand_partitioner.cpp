#include "opcodes/operand_partitioner.h"

#include "support/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int32_t kProbeSamples = 50;
constexpr int32_t kByteOperandSamples = 50;
constexpr int32_t kWordOperandSamples = 30;

// An operand value within +-kNearByte (8-bit) or +-kNearWord (16-bit) is near.
constexpr int32_t kNearByte = 32;
constexpr int32_t kNearWord = 512;
// An 8-bit operand looks relative with more than kMinByteOperands values, both
// signs, a near share above kByteNearShare, a distinct share below
// kByteDistinctShare, and neither sign outnumbering the other by more than
// the given factors.
constexpr int64_t kMinByteOperands = 20;
constexpr double kByteNearShare = 0.55;
constexpr double kByteDistinctShare = 0.35;
constexpr int64_t kBytePositiveExcess = 3, kByteNegativeExcess = 5;
// The same for 16-bit operands, from kMinWordOperands values on.
constexpr int64_t kMinWordOperands = 21;
constexpr double kWordNearShare = 0.5;
constexpr double kWordDistinctShare = 0.4;
constexpr int64_t kWordPositiveExcess = 4, kWordNegativeExcess = 6;
// 8-bit operands are typed from their own statistics only when the program's
// operand bytes take more than kMinOperandVariety values or reach an entropy
// of kMinOperandEntropy bits.
constexpr int32_t kMinOperandVariety = 8;
constexpr double kMinOperandEntropy = 3.0;
// Confidence of each field kind the partitioner sets.
constexpr double kRegisterFieldConfidence = 0.6;
constexpr double kRelativeByteConfidence = 0.55;
constexpr double kImmediateByteConfidence = 0.5;
constexpr double kWordFieldConfidence = 0.5;
constexpr double kPairFieldConfidence = 0.4;
// Worker count of the partitioning, and how many opcodes pass between
// progress lines.
constexpr int32_t kWorkers = 16;
constexpr int32_t kProgressEvery = 10;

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

// Operand statistics of one opcode record, gathered sample by sample.
struct OperandScan {
  OpcodeInfo* info = nullptr;
  int32_t operand_bytes = 0;  // length minus opcode bytes
  int32_t samples = 0;        // leading samples to scan (0: no scan)
  OperandCounts counts;
  std::vector<uint64_t> seen;  // distinct operand values: 256 or 65536 bits
};

void Mark(OperandScan& scan, uint32_t value) {
  uint64_t& word = scan.seen[value >> 6];
  const uint64_t bit = 1ULL << (value & 63);
  if (!(word & bit)) {
    word |= bit;
    ++scan.counts.distinct;
  }
}

// Signed 8-bit operands right after every occurrence of the opcode byte.
void ScanByteOperands(const RomSample& sample, OperandScan& scan) {
  const uint8_t* p = sample.payload();
  OperandCounts& c = scan.counts;
  ForEachBytePosition(sample, scan.info->opcode_bytes[0], [&](uint32_t pos) {
    if (pos + 1ULL >= sample.payload_size) return false;  // positions ascend
    const uint8_t raw = p[pos + 1];
    const int32_t v = static_cast<int8_t>(raw);
    ++c.total;
    c.negative += v < 0 ? 1 : 0;
    c.positive += v > 0 ? 1 : 0;
    c.small += (v >= -kNearByte && v <= kNearByte) ? 1 : 0;
    Mark(scan, raw);
    return true;
  });
}

// Signed little-endian 16-bit operands right after every occurrence of the
// opcode byte.
void ScanWordOperands(const RomSample& sample, OperandScan& scan) {
  const uint8_t* p = sample.payload();
  OperandCounts& c = scan.counts;
  ForEachBytePosition(sample, scan.info->opcode_bytes[0], [&](uint32_t pos) {
    if (pos + 2ULL >= sample.payload_size) return false;  // positions ascend
    const uint16_t raw = static_cast<uint16_t>(p[pos + 1] | (p[pos + 2] << 8));
    const int32_t v = static_cast<int16_t>(raw);
    ++c.total;
    c.negative += v < 0 ? 1 : 0;
    c.positive += v > 0 ? 1 : 0;
    c.small += (v >= -kNearWord && v <= kNearWord) ? 1 : 0;
    Mark(scan, raw);
    return true;
  });
}

bool LooksRelative8(const OperandCounts& c) {
  return c.total > kMinByteOperands && c.negative >= 1 && c.positive >= 1 &&
         FloatRatioAbove(c.small, c.total, kByteNearShare) &&
         FloatRatioBelow(c.distinct, c.total, kByteDistinctShare) &&
         c.negative > c.positive / kBytePositiveExcess && c.positive > c.negative / kByteNegativeExcess;
}

bool LooksRelative16(const OperandCounts& c) {
  return c.total >= kMinWordOperands && c.negative >= 1 && c.positive >= 1 &&
         FloatRatioAbove(c.small, c.total, kWordNearShare) &&
         FloatRatioBelow(c.distinct, c.total, kWordDistinctShare) &&
         c.negative > c.positive / kWordPositiveExcess && c.positive > c.negative / kWordNegativeExcess;
}

void SetField(OperandField& field, int32_t type, int32_t bit_offset, int32_t bit_width, double confidence,
              const char* name) {
  field.type = type;
  field.bit_offset = bit_offset;
  field.bit_width = bit_width;
  field.confidence = confidence;
  SetText(field.name, "%s", name);
}

// Whether the 8-bit operand is typed from its own statistics: only when the
// operand bytes of the whole program vary enough; otherwise it is a register.
bool TypesByteOperands(const OperandJob& job) {
  return job.operand_variety > kMinOperandVariety || job.operand_entropy >= kMinOperandEntropy;
}

void Classify(const OperandJob& job, const OperandScan& scan) {
  OpcodeInfo& info = *scan.info;
  const int32_t d = scan.operand_bytes;
  if (d < 0) return;
  if (d == 0) {
    info.operand_count = 0;
    return;
  }
  if (d == 1) {
    info.operand_count = 1;
    if (!TypesByteOperands(job)) {
      SetField(info.operands[0], kOperandRegister, 8, 8, kRegisterFieldConfidence, "R");
    } else if (LooksRelative8(scan.counts)) {
      SetField(info.operands[0], kOperandRelative, 8, 8, kRelativeByteConfidence, "rel8");
    } else {
      SetField(info.operands[0], kOperandImmediate, 8, 8, kImmediateByteConfidence, "#imm8");
    }
    return;
  }
  if (d == 2) {
    info.operand_count = 1;
    const bool relative = LooksRelative16(scan.counts);
    SetField(info.operands[0], relative ? kOperandRelative : kOperandAddress, 8, 16, kWordFieldConfidence,
             relative ? "rel16" : "addr16");
    return;
  }
  info.operand_count = 2;
  SetField(info.operands[0], kOperandImmediate, 8, 8, kPairFieldConfidence, "#imm8");
  SetField(info.operands[1], kOperandAddress, 16, 16, kPairFieldConfidence, "addr16");
}

}  // namespace

OperandProbe ProbeOperandBytes(const InductionContext& context, int32_t k) {
  uint64_t histogram[256] = {};
  uint64_t total = 0;
  // A negative distance names no operand byte: nothing is counted.
  const int32_t scanned = k < 0 ? 0 : std::min(context.sample_count, kProbeSamples);
  bool counted[256];
  for (int b = 0; b < 256; ++b) {
    const OpcodeInfo* op = context.opcodes.ForByte(static_cast<uint8_t>(b));
    counted[b] = op != nullptr && op->length > k;
  }
  for (int32_t s = 0; s < scanned; ++s) {
    const RomSample& sample = *context.samples[s];
    const uint8_t* p = sample.payload();
    const uint64_t n = sample.payload_size;
    // One pass in payload order: it reads the payload sequentially, where
    // visiting the occurrences of one byte value after another would miss the
    // cache on large payloads. The histogram does not depend on the order.
    for (uint64_t pos = 0; pos + static_cast<uint64_t>(k) < n; ++pos) {
      if (!counted[p[pos]]) continue;
      ++histogram[p[pos + k]];
      ++total;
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
  InductionContext& context = *job.context;
  std::vector<OperandScan> scans;
  for (int32_t i = first; i < last; ++i) {
    OpcodeInfo* info = &context.opcodes[i];
    OperandScan scan;
    scan.info = info;
    scan.operand_bytes = info->length - info->opcode_byte_count;
    if (scan.operand_bytes == 1 && TypesByteOperands(job)) {
      scan.samples = std::min(context.sample_count, kByteOperandSamples);
      scan.seen.assign(256 / 64, 0);
    } else if (scan.operand_bytes == 2) {
      scan.samples = std::min(context.sample_count, kWordOperandSamples);
      scan.seen.assign(65536 / 64, 0);
    }
    scans.push_back(std::move(scan));
  }

  // Sample by sample, so each payload is read while it is still in cache for
  // all opcodes of this worker.
  const int32_t scanned = std::min(context.sample_count, std::max(kByteOperandSamples, kWordOperandSamples));
  for (int32_t s = 0; s < scanned; ++s) {
    const RomSample& sample = *context.samples[s];
    for (OperandScan& scan : scans) {
      if (s >= scan.samples) continue;
      if (scan.operand_bytes == 1) {
        ScanByteOperands(sample, scan);
      } else {
        ScanWordOperands(sample, scan);
      }
    }
  }

  for (const OperandScan& scan : scans) {
    if (job.progress) {
      const int32_t done = job.processed.fetch_add(1) + 1;
      if (done % kProgressEvery == 0) {
        std::printf("    [Operand] Processing %d/%d (thread %d)\n", done, context.opcodes.size(), thread_index);
      }
    }
    Classify(job, scan);
  }
}

void PrepareOperandJob(OperandJob& job, InductionContext& context, bool progress) {
  const OperandProbe probe = ProbeOperandBytes(context, 1);
  job.context = &context;
  job.operand_entropy = probe.entropy;
  job.operand_variety = probe.variety;
  job.progress = progress;
  job.processed = 0;
}

void RunOperandPartitioning(OperandJob& job) {
  RunParallel(kWorkers, job.context->opcodes.size(),
              [&job](int32_t first, int32_t last, int32_t thread) { PartitionOperands(first, last, thread, job); });
}

bool PartitionOperandFields(InductionContext& context) {
  if (context.opcodes.empty()) return false;
  OperandJob job;
  PrepareOperandJob(job, context, true);
  std::printf("    [Operand] Partitioning %d opcodes (precomputed lookup, 16 threads)...\n", context.opcodes.size());
  const auto start = std::chrono::steady_clock::now();
  RunOperandPartitioning(job);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("    [Operand] Partitioning done in %.2fs\n", static_cast<double>(ms.count()) / 1000.0);
  return true;
}
