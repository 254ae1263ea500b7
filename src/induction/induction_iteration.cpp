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

// A table of more than kSaturationLimit entries is over-full; the first
// iteration prunes it toward kPruneTarget of its size, never below the limit.
constexpr int32_t kSaturationLimit = 180;
constexpr double kPruneTarget = 0.75;
// Entries under kWeakConfidence are pruned from an over-full table.
constexpr double kWeakConfidence = 0.12;
// Factors by which a damped entry keeps its confidence: pruned, merged or
// saturated (kDampFactor), found in data (kDataDampFactor), rare and weak
// (kRareDampFactor).
constexpr double kDampFactor = 0.8;
constexpr double kDataDampFactor = 0.75;
constexpr double kRareDampFactor = 0.5;
// Pattern merging compares entries of at least kMergeConfidence with patterns
// of at most kMaxMergePattern bytes that differ in at most kExtraDifferingBits
// bits more than the pattern has bytes.
constexpr double kMergeConfidence = 0.3;
constexpr int32_t kMaxMergePattern = 3;
constexpr int32_t kExtraDifferingBits = 2;
// Data-section validation reads the first kDataCheckSamples samples; an entry
// of at least kCheckedConfidence with more than kMinDataOccurrences
// occurrences, more than kMaxDataShare of them in data blocks, is damped.
constexpr int32_t kDataCheckSamples = 5;
constexpr double kCheckedConfidence = 0.15;
constexpr uint64_t kMinDataOccurrences = 10;
constexpr double kMaxDataShare = 0.6;
// Entries under kCheckedConfidence with fewer than kRareOccurrences
// occurrences are damped and lose their mnemonic.
constexpr int32_t kRareOccurrences = 3;
// From iteration kFlowCheckIteration on, a flow continuity under kPoorFlow
// lowers the overall confidence by kFlowPenaltyScale times its distance to
// kFlowPenaltyBase, down to kMinOverallConfidence.
constexpr double kPoorFlow = 0.2;
constexpr int32_t kFlowCheckIteration = 6;
constexpr double kFlowPenaltyBase = 0.25;
constexpr double kFlowPenaltyScale = 0.1;
constexpr double kMinOverallConfidence = 0.01;
// The induction has converged after kConvergedStableRounds rounds with an
// unchanged table at a flow continuity above kConvergedFlow.
constexpr int32_t kConvergedStableRounds = 15;
constexpr double kConvergedFlow = 0.5;

// Whole milliseconds since `start`, as seconds (the step lines print two decimals).
double SecondsSince(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<double>(ms.count()) / 1000.0;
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
              context.opcodes.size());

  context.iteration_stability.Reset(context.opcodes.size());
  if (context.opcodes.size() <= kSaturationLimit) return;

  const int32_t target = std::max(static_cast<int32_t>(kPruneTarget * context.opcodes.size()), kSaturationLimit);
  std::vector<OpcodeInfo*> order;
  for (OpcodeInfo& info : context.opcodes) order.push_back(&info);
  // Stable: among equal confidences the table order decides.
  std::stable_sort(order.begin(), order.end(),
                   [](const OpcodeInfo* a, const OpcodeInfo* b) { return a->confidence < b->confidence; });
  int32_t pruned = 0;
  for (OpcodeInfo* info : order) {
    if (context.opcodes.size() - pruned <= target) break;
    if (info->confidence < kWeakConfidence) {
      info->confidence *= kDampFactor;
      Unclassify(*info);
      ++pruned;
    }
  }
  std::printf("    [Iter 0] Opcode saturation: pruned %d low-confidence (now %d active)\n", pruned, context.opcodes.size());
}

void RefineLengths(InductionContext& context) {
  bool patterns_changed = false;
  for (OpcodeInfo& info : context.opcodes) {
    if (info.length < context.min_instr_len) info.length = context.min_instr_len;
    if (info.length > context.max_instr_len) info.length = context.max_instr_len;
    if (info.length < info.opcode_byte_count) {
      info.opcode_byte_count = info.length;
      info.operand_count = 0;
      patterns_changed = true;
    }
  }
  if (patterns_changed) context.opcodes.Reindex();
}

// Damps the rarer of two confident records whose patterns differ in few bits
// and that otherwise look alike.
void MergeSimilarPatterns(InductionContext& context) {
  const int32_t size = context.opcodes.size();
  for (int32_t i = 0; i < size; ++i) {
    OpcodeInfo* a = &context.opcodes[i];
    if (!a || a->confidence < kMergeConfidence) continue;
    for (int32_t j = i + 1; j < size; ++j) {
      OpcodeInfo* b = &context.opcodes[j];
      if (!b || b->confidence < kMergeConfidence) continue;
      if (b->opcode_byte_count != a->opcode_byte_count || b->length != a->length || b->category != a->category ||
          b->operand_count != a->operand_count) {
        continue;
      }
      const int32_t pattern = a->opcode_byte_count;
      if (pattern > kMaxMergePattern) continue;
      int32_t differing = 0;
      for (int32_t k = 0; k < pattern; ++k) differing += std::popcount(static_cast<uint8_t>(a->opcode_bytes[k] ^ b->opcode_bytes[k]));
      if (differing > pattern + kExtraDifferingBits) continue;
      OpcodeInfo* rarer = a->occurrences < b->occurrences ? a : b;
      rarer->confidence *= kDampFactor;
    }
  }
}

void RepartitionOperands(InductionContext& context) {
  if (context.is_fixed_length || context.opcodes.size() <= 0) return;
  OperandJob job;
  PrepareOperandJob(job, context, false);
  RunOperandPartitioning(job);
}

// Damps confident opcodes that occur mostly inside the data blocks of the first
// kDataCheckSamples samples; returns how many penalties were given (once per
// record and sample).
int32_t ValidateAgainstDataSections(InductionContext& context) {
  int32_t penalized = 0;
  const int32_t sample_limit = std::min(context.sample_count, kDataCheckSamples);
  for (int32_t s = 0; s < sample_limit; ++s) {
    const RomSample* sample = context.samples[s].get();
    if (!sample || sample->block_map.empty() || sample->block_count < 1) continue;
    const uint64_t block_size = std::max<uint64_t>(1, sample->payload_size / static_cast<uint64_t>(sample->block_count));
    const uint64_t limit = sample->payload_size / block_size * block_size;
    const uint64_t blocks = std::min<uint64_t>(static_cast<uint64_t>(sample->block_count), sample->block_map.size());

    for (OpcodeInfo& info : context.opcodes) {
      if (info.confidence < kCheckedConfidence) continue;
      uint64_t occurrences = 0;
      uint64_t in_data = 0;
      ForEachBytePosition(*sample, info.opcode_bytes[0], [&](uint32_t p) {
        if (p >= limit) return false;
        ++occurrences;
        const uint64_t block = p / block_size;
        if (block < blocks && sample->block_map[block] == 0) ++in_data;
        return true;
      });
      if (occurrences > kMinDataOccurrences &&
          static_cast<double>(in_data) / static_cast<double>(occurrences) > kMaxDataShare) {
        info.confidence *= kDataDampFactor;
        ++penalized;
      }
    }
  }
  return penalized;
}

void DampLowConfidence(InductionContext& context) {
  for (OpcodeInfo& info : context.opcodes) {
    if (info.confidence < kCheckedConfidence && info.occurrences < kRareOccurrences) {
      info.confidence *= kRareDampFactor;
      if (info.category != kCatUnclassified) SetText(info.mnemonic, "unk");
    }
  }
}

// After re-injected priors, an over-full table loses its weakest records.
int32_t PenalizeSaturation(InductionContext& context) {
  int32_t penalized = 0;
  if (context.opcodes.size() <= kSaturationLimit) return penalized;
  for (OpcodeInfo& info : context.opcodes) {
    if (info.confidence >= kWeakConfidence) continue;
    info.confidence *= kDampFactor;
    if (info.category != kCatUnclassified) Unclassify(info);
    ++penalized;
  }
  return penalized;
}

void RepartitionAndReclassify(InductionContext& context) {
  RepartitionOperands(context);
  ClassifyInstructions(context);
}

void ReportDataSectionPenalties(InductionContext& context, int32_t i) {
  if (context.sample_count >= 1 && context.samples[0] && !context.samples[0]->block_map.empty()) {
    const int32_t penalized = ValidateAgainstDataSections(context);
    if (penalized > 0) std::printf("    [Iter %3d] Data-section validation: penalized %d opcodes\n", i, penalized);
  }
}

void ReinjectPriors(InductionContext& context) { InjectIsaPriors(context); }

void ReportSaturationPenalties(InductionContext& context, int32_t i) {
  const int32_t penalized = PenalizeSaturation(context);
  if (penalized > 0) std::printf("    [Iter %3d] Re-inject saturation: penalized %d entries\n", i, penalized);
}

// One refinement step of the schedule: it runs on every iteration divisible
// by `every`, between a start line and a line with its duration; `after`
// (optional) runs once that line is printed.
struct IterationStep {
  int32_t every;
  const char* starting;
  const char* finished;
  void (*run)(InductionContext& context);
  void (*after)(InductionContext& context, int32_t iteration);
};

// Several steps can fall on one iteration; they run in table order.
constexpr IterationStep kSchedule[] = {
    {3, "Refining opcode lengths...", "Length refinement done in", RefineLengths, nullptr},
    {5, "Boosting confidence by cross-sample consistency...", "Confidence boost done in",
     BoostCrossSampleConsistency, nullptr},
    {8, "Merging similar patterns...", "Pattern merging done in", MergeSimilarPatterns, nullptr},
    {10, "Re-partitioning operands and re-classifying...", "Re-partitioning done in", RepartitionAndReclassify,
     ReportDataSectionPenalties},
    {15, "Re-classifying low-confidence instructions...", "Low-confidence reclassification done in",
     DampLowConfidence, nullptr},
    {20, "Re-injecting ISA reference priors...", "ISA priors re-injected in", ReinjectPriors,
     ReportSaturationPenalties},
};

}  // namespace

bool RunInductionIteration(InductionContext& context, uint32_t iteration) {
  const int32_t i = static_cast<int32_t>(iteration);
  if (i == 0) {
    RunFirstIteration(context);
    return true;
  }

  for (const IterationStep& step : kSchedule) {
    if (i % step.every != 0) continue;
    std::printf("    [Iter %3d] %s\n", i, step.starting);
    const auto start = std::chrono::steady_clock::now();
    step.run(context);
    std::printf("    [Iter %3d] %s %.2fs\n", i, step.finished, SecondsSince(start));
    if (step.after != nullptr) step.after(context, i);
  }

  const double flow = context.flow_continuity;
  if (flow < kPoorFlow && i >= kFlowCheckIteration) {
    context.overall_confidence -= (kFlowPenaltyBase - flow) * kFlowPenaltyScale;
    if (context.overall_confidence < kMinOverallConfidence) context.overall_confidence = kMinOverallConfidence;
  }

  if (!context.iteration_stability.Observe(context.opcodes.size())) return true;
  if (context.iteration_stability.stable_rounds >= kConvergedStableRounds && flow > kConvergedFlow) {
    std::printf("    [Iter %3d] Converged! stable=%d, flow=%.1f%%, opcodes=%d\n", i,
                context.iteration_stability.stable_rounds, flow * 100.0,
                context.opcodes.size());
    context.converged_iterations = i + 1;
    return false;
  }
  return true;
}
