#include "induction/induction_iteration.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <vector>

#include "architecture/instruction_classifier.h"
#include "induction/cross_sample_boost.h"
#include "induction/isa_priors.h"
#include "opcodes/operand_partitioner.h"

namespace {

constexpr int32_t kSaturationLimit = 180;

// Whole milliseconds since `start`, as seconds (the step lines print two decimals).
double SecondsSince(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<double>(ms.count()) / 1000.0;
}

int32_t TableSize(const InductionContext& context) {
  return std::min<int32_t>(context.opcode_count, static_cast<int32_t>(context.opcodes.size()));
}

template <typename Fn>
void ForEachRecord(InductionContext& context, Fn&& fn) {
  const int32_t size = TableSize(context);
  for (int32_t i = 0; i < size; ++i) {
    if (OpcodeInfo* info = context.opcodes[i].get()) fn(*info);
  }
}

void Unclassify(OpcodeInfo& info) {
  info.category = kCatUnclassified;
  SetText(info.mnemonic, "unk");
}

// Iteration 0: priors, then pruning of an over-full table down to its target
// by unclassifying its least confident records.
void RunFirstIteration(InductionContext& context) {
  std::printf("    [Iter 0] Injecting ISA reference priors...\n");
  const auto start = std::chrono::steady_clock::now();
  InjectIsaPriors(context);
  std::printf("    [Iter 0] ISA priors injected in %.2fs. Initial opcode count: %d\n", SecondsSince(start),
              context.opcode_count);

  context.iter_prev_opcode_count = context.opcode_count;
  context.iter_stable_count = 0;
  if (context.opcode_count <= kSaturationLimit) return;

  const int32_t target = std::max(static_cast<int32_t>(0.75 * context.opcode_count), kSaturationLimit);
  std::vector<OpcodeInfo*> order;
  ForEachRecord(context, [&](OpcodeInfo& info) { order.push_back(&info); });
  // Stable: among equal confidences the table order decides.
  std::stable_sort(order.begin(), order.end(),
                   [](const OpcodeInfo* a, const OpcodeInfo* b) { return a->confidence < b->confidence; });
  int32_t pruned = 0;
  for (OpcodeInfo* info : order) {
    if (context.opcode_count - pruned <= target) break;
    if (info->confidence < 0.12) {
      info->confidence *= 0.8;
      Unclassify(*info);
      ++pruned;
    }
  }
  std::printf("    [Iter 0] Opcode saturation: pruned %d low-confidence (now %d active)\n", pruned, context.opcode_count);
}

void RefineLengths(InductionContext& context) {
  ForEachRecord(context, [&](OpcodeInfo& info) {
    if (info.length < context.min_instr_len) info.length = context.min_instr_len;
    if (info.length > context.max_instr_len) info.length = context.max_instr_len;
    if (info.length < info.opcode_byte_count) {
      info.opcode_byte_count = info.length;
      info.operand_count = 0;
    }
  });
}

// Damps the rarer of two confident records whose patterns differ in few bits
// and that otherwise look alike.
void MergeSimilarPatterns(InductionContext& context) {
  const int32_t size = TableSize(context);
  for (int32_t i = 0; i < size; ++i) {
    OpcodeInfo* a = context.opcodes[i].get();
    if (!a || a->confidence < 0.3) continue;
    for (int32_t j = i + 1; j < size; ++j) {
      OpcodeInfo* b = context.opcodes[j].get();
      if (!b || b->confidence < 0.3) continue;
      if (b->opcode_byte_count != a->opcode_byte_count || b->length != a->length || b->category != a->category ||
          b->operand_count != a->operand_count) {
        continue;
      }
      const int32_t pattern = a->opcode_byte_count;
      if (pattern > 3) continue;
      int32_t differing = 0;
      for (int32_t k = 0; k < pattern; ++k) differing += std::popcount(static_cast<uint8_t>(a->opcode_bytes[k] ^ b->opcode_bytes[k]));
      if (differing > pattern + 2) continue;
      OpcodeInfo* rarer = a->occurrences < b->occurrences ? a : b;
      rarer->confidence *= 0.8;
    }
  }
}

void RepartitionOperands(InductionContext& context) {
  if (context.is_fixed_length || context.opcode_count <= 0) return;
  const OpcodeLookup lookup = BuildOpcodeLookup(context);
  OperandJob job;
  PrepareOperandJob(job, context, lookup, false);
  RunOperandPartitioning(job);
}

// Damps confident opcodes that occur mostly inside the data blocks of the first
// 5 samples; returns how many penalties were given (once per record and sample).
int32_t ValidateAgainstDataSections(InductionContext& context) {
  int32_t penalized = 0;
  const int32_t sample_limit = std::min(context.sample_count, 5);
  for (int32_t s = 0; s < sample_limit; ++s) {
    const RomSample* sample = context.samples[s].get();
    if (!sample || sample->block_map.empty() || sample->block_count < 1) continue;
    const uint64_t block_size = std::max<uint64_t>(1, sample->payload_size / static_cast<uint64_t>(sample->block_count));
    const uint64_t limit = sample->payload_size / block_size * block_size;
    const uint64_t blocks = std::min<uint64_t>(static_cast<uint64_t>(sample->block_count), sample->block_map.size());

    ForEachRecord(context, [&](OpcodeInfo& info) {
      if (info.confidence < 0.15) return;
      uint64_t occurrences = 0;
      uint64_t in_data = 0;
      ForEachBytePosition(*sample, info.opcode_bytes[0], [&](uint32_t p) {
        if (p >= limit) return false;
        ++occurrences;
        const uint64_t block = p / block_size;
        if (block < blocks && sample->block_map[block] == 0) ++in_data;
        return true;
      });
      if (occurrences > 10 && static_cast<double>(in_data) / static_cast<double>(occurrences) > 0.6) {
        info.confidence *= 0.75;
        ++penalized;
      }
    });
  }
  return penalized;
}

void DampLowConfidence(InductionContext& context) {
  ForEachRecord(context, [](OpcodeInfo& info) {
    if (info.confidence < 0.15 && info.occurrences < 3) {
      info.confidence *= 0.5;
      if (info.category != kCatUnclassified) SetText(info.mnemonic, "unk");
    }
  });
}

// After re-injected priors, an over-full table loses its weakest records.
int32_t PenalizeSaturation(InductionContext& context) {
  int32_t penalized = 0;
  if (context.opcode_count <= kSaturationLimit) return penalized;
  ForEachRecord(context, [&](OpcodeInfo& info) {
    if (info.confidence >= 0.12) return;
    info.confidence *= 0.8;
    if (info.category != kCatUnclassified) Unclassify(info);
    ++penalized;
  });
  return penalized;
}

}  // namespace

bool RunInductionIteration(InductionContext& context, uint32_t iteration) {
  const int32_t i = static_cast<int32_t>(iteration);
  if (i == 0) {
    RunFirstIteration(context);
    return true;
  }

  if (i % 3 == 0) {
    std::printf("    [Iter %3d] Refining opcode lengths...\n", i);
    const auto start = std::chrono::steady_clock::now();
    RefineLengths(context);
    std::printf("    [Iter %3d] Length refinement done in %.2fs\n", i, SecondsSince(start));
  }

  if (i % 5 == 0) {
    std::printf("    [Iter %3d] Boosting confidence by cross-sample consistency...\n", i);
    const auto start = std::chrono::steady_clock::now();
    BoostCrossSampleConsistency(context);
    std::printf("    [Iter %3d] Confidence boost done in %.2fs\n", i, SecondsSince(start));
  }

  if (i % 8 == 0) {
    std::printf("    [Iter %3d] Merging similar patterns...\n", i);
    const auto start = std::chrono::steady_clock::now();
    MergeSimilarPatterns(context);
    std::printf("    [Iter %3d] Pattern merging done in %.2fs\n", i, SecondsSince(start));
  }

  if (i % 10 == 0) {
    std::printf("    [Iter %3d] Re-partitioning operands and re-classifying...\n", i);
    const auto start = std::chrono::steady_clock::now();
    RepartitionOperands(context);
    ClassifyInstructions(context);
    std::printf("    [Iter %3d] Re-partitioning done in %.2fs\n", i, SecondsSince(start));
    if (context.sample_count >= 1 && context.samples[0] && !context.samples[0]->block_map.empty()) {
      const int32_t penalized = ValidateAgainstDataSections(context);
      if (penalized > 0) std::printf("    [Iter %3d] Data-section validation: penalized %d opcodes\n", i, penalized);
    }
  }

  if (i % 15 == 0) {
    std::printf("    [Iter %3d] Re-classifying low-confidence instructions...\n", i);
    const auto start = std::chrono::steady_clock::now();
    DampLowConfidence(context);
    std::printf("    [Iter %3d] Low-confidence reclassification done in %.2fs\n", i, SecondsSince(start));
  }

  if (i % 20 == 0) {
    std::printf("    [Iter %3d] Re-injecting ISA reference priors...\n", i);
    const auto start = std::chrono::steady_clock::now();
    InjectIsaPriors(context);
    std::printf("    [Iter %3d] ISA priors re-injected in %.2fs\n", i, SecondsSince(start));
    const int32_t penalized = PenalizeSaturation(context);
    if (penalized > 0) std::printf("    [Iter %3d] Re-inject saturation: penalized %d entries\n", i, penalized);
  }

  const double flow = context.flow_continuity;
  if (flow < 0.2 && i >= 6) {
    context.overall_confidence -= (0.25 - flow) * 0.1;
    if (context.overall_confidence < 0.01) context.overall_confidence = 0.01;
  }

  if (context.opcode_count != context.iter_prev_opcode_count) {
    context.iter_prev_opcode_count = context.opcode_count;
    context.iter_stable_count = 0;
    return true;
  }
  ++context.iter_stable_count;
  if (context.iter_stable_count >= 15 && flow > 0.5) {
    std::printf("    [Iter %3d] Converged! stable=%d, flow=%.1f%%, opcodes=%d\n", i, context.iter_stable_count, flow * 100.0,
                context.opcode_count);
    context.converged_iterations = i + 1;
    return false;
  }
  return true;
}
