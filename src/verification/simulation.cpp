/*
 * Follows decoded instructions through the samples and turns the counted outcomes into two scores
 * between 0 and 1. VerifyBySimulation picks the samples, has worker threads run SimulateSample on
 * them and merges the counters into the context. SimulateSample starts several traces with
 * TraceFrom; they share one SimTraceResult, so a later trace stops where an earlier one has been.
 * The workers only read the context, so the opcode table and block maps must be ready before the
 * run and stay unchanged during it.
 */
#include "verification/simulation.h"

#include <algorithm>
#include <cstdio>

#include "architecture/code_data_separation.h"
#include "support/worker_pool.h"

namespace {

// The visited flags already keep a trace from executing a 16-bit address twice, so this limit is a
// backstop of the same size.
constexpr uint32_t kStepLimit = 65536;
// Must stay below kCallStackSize: a call past level 31 ends the trace, which keeps the 32-entry
// frame array from overflowing.
constexpr int32_t kCallLevelLimit = 31;
constexpr int32_t kCallStackSize = 32;
constexpr int32_t kMaxTracedSamples = 10;
// At most kMaxTracedSamples samples are traced, so this cap takes effect only if that limit is
// raised above 16.
constexpr int32_t kMaxThreads = 16;
// A trace stops in a data block of the code and data map.
constexpr uint32_t kMapBlockSize = static_cast<uint32_t>(kCodeDataBlockSize);
// An instruction with a 16-bit operand spans its opcode byte and two operand bytes.
constexpr uint64_t kWideInstructionBytes = 3;
// Traces start at the first kTracedEntries entry points, then at every
// kProbeStride-th byte of the first kProbeSpan bytes that holds a classified
// opcode. Samples under kMinTracedPayload bytes are not traced.
constexpr int32_t kTracedEntries = 4;
constexpr uint32_t kProbeSpan = 4096;
constexpr uint32_t kProbeStride = 256;
constexpr uint64_t kMinTracedPayload = 16;
// Each break costs kBreakWeight traced instructions of flow continuity, each
// violation kViolationWeight checks of rule consistency.
constexpr double kBreakWeight = 5.0;
constexpr double kViolationWeight = 3.0;

// State put back by a return. The depth is saved after the call has raised it, so a call made at
// depth 5 resumes at depth 6, however deep the callee went.
struct CallFrame {
  uint16_t return_pc;
  int32_t depth;
  int32_t level;
};

// Run on the early exits, so that scores of a previous run are not taken for results of a run that
// traced nothing.
void ClearStats(InductionContext& context) {
  context.flow_continuity = 0.0;
  context.rule_consistency = 0.0;
  context.total_instructions_traced = 0;
  context.total_breaks = 0;
  context.total_conflicts = 0;
  context.max_trace_depth = 0;
}

}  // namespace

// No data operations are carried out; only the program counter, the depth and the call stack
// change. Every exit counts one break, except a return with no open call.
void TraceFrom(const InductionContext& context, const RomSample& sample, uint32_t start,
               SimTraceResult& result) {
  const uint8_t* bytes = sample.payload();
  const uint64_t size = sample.payload_size;
  // Addresses are 16 bits wide: a larger start wraps, and pc can index the 65536 visited flags
  // without a bounds check.
  uint16_t pc = static_cast<uint16_t>(start);
  uint32_t steps = 0;
  int32_t depth = 0;
  int32_t level = 0;
  CallFrame stack[kCallStackSize];
  int32_t stack_size = 0;

  for (;;) {
    if (steps >= kStepLimit) {
      ++result.breaks;
      return;
    }
    ++steps;
    if (pc >= size) {
      ++result.out_of_range;
      ++result.breaks;
      return;
    }
    // Catches a loop within this trace as well as code an earlier trace of the sample went
    // through. Starting on such an address costs a break with nothing traced.
    if (result.visited[pc] != 0) {
      ++result.breaks;
      return;
    }
    // Addresses past the last mapped block, or in a sample without a map, are traced like code.
    const uint32_t block = pc / kMapBlockSize;
    if (sample.block_count > 0 && block < static_cast<uint32_t>(sample.block_count) &&
        block < sample.block_map.size() && sample.block_map[block] == 0) {
      ++result.breaks;
      return;
    }
    const OpcodeInfo* info = context.opcodes.ForByte(bytes[pc]);
    if (info == nullptr) {
      ++result.no_opcode;
      ++result.breaks;
      return;
    }
    // The whole instruction must fit: in a payload of 100 bytes, a 3-byte instruction may start at
    // 97 but not at 98.
    if (static_cast<int64_t>(pc) + info->length > static_cast<int64_t>(size)) {
      ++result.overrun;
      ++result.breaks;
      return;
    }
    ++result.traced;
    result.visited[pc] = 1;
    if (depth > result.max_depth) result.max_depth = depth;

    const uint16_t next = static_cast<uint16_t>(pc + info->length);
    // The operand value is read right after the opcode byte, whatever the
    // length of the opcode pattern.
    const bool has_operand = info->operand_count >= 1;
    const OperandField& operand = info->operands[0];
    const bool wide = has_operand && operand.bit_width == 16;
    uint16_t wide_value = 0;
    // Low byte first: the bytes 34 12 give 0x1234. The length check above does not cover this
    // read, since a shorter instruction at the payload end has no two bytes after it.
    if (static_cast<uint64_t>(pc) + kWideInstructionBytes <= size) {
      wide_value = static_cast<uint16_t>(bytes[pc + 1] | (bytes[pc + 2] << 8));
    }
    const int8_t displacement = static_cast<uint64_t>(pc) + 1 < size ? static_cast<int8_t>(bytes[pc + 1]) : 0;
    // Relative targets count from the following instruction: a 2-byte jump at 0x0010 with operand
    // FE has next 0x0012 and displacement -2, so it targets itself.
    const uint16_t short_target = static_cast<uint16_t>(next + displacement);

    switch (info->category) {
      case kCatJump: {
        uint16_t target = 0;
        if (wide) {
          target = wide_value;
        } else if (has_operand && operand.type == kOperandRelative) {
          target = short_target;
        }
        if (target >= size) {
          ++result.invalid_jumps;
          ++result.breaks;
          return;
        }
        ++result.valid_jumps;
        ++depth;
        pc = target;
        break;
      }
      case kCatCall: {
        const uint16_t target = wide ? wide_value : 0;
        // Unlike a jump, a call has a next instruction to resume at, so a bad target is counted
        // and the trace goes on.
        if (target >= size) {
          ++result.invalid_jumps;
          ++result.conflicts;
          ++result.flow_steps;
          pc = next;
          break;
        }
        if (level >= kCallLevelLimit) {
          ++result.breaks;
          return;
        }
        ++depth;
        ++level;
        stack[stack_size++] = CallFrame{next, depth, level};
        ++result.valid_jumps;
        pc = target;
        break;
      }
      case kCatBranch: {
        uint16_t target = 0;
        if (wide) {
          target = wide_value;
        } else if (has_operand && operand.bit_width == 8) {
          target = short_target;
        }
        // The target is only range-checked, to score the operand; a bad one does not end the
        // trace.
        if (target < size) {
          ++result.valid_jumps;
        } else {
          ++result.invalid_jumps;
          ++result.conflicts;
        }
        ++depth;
        ++result.flow_steps;
        pc = next;  // the branch is never taken
        break;
      }
      case kCatReturn: {
        ++result.valid_returns;
        ++result.flow_steps;
        if (stack_size == 0) return;  // a clean end, no break
        const CallFrame& frame = stack[--stack_size];
        pc = frame.return_pc;
        depth = frame.depth;
        level = frame.level;
        break;
      }
      default:
        ++depth;
        ++result.flow_steps;
        pc = next;
        break;
    }
  }
}

void SimulateSample(const InductionContext& context, const RomSample& sample, int32_t thread_index,
                    int32_t running_count, int32_t sample_index, SimTraceResult& result) {
  result = SimTraceResult{};
  std::printf("  Thread %d: processing sample %d (index %d)...\n", thread_index, running_count, sample_index);
  const uint64_t size = sample.payload_size;
  const int32_t entries = std::clamp<int32_t>(sample.entry_count, 0, kMaxEntryPoints);
  // Address 0 replaces a first entry point that is absent or outside the payload; later ones
  // outside it are skipped.
  if (entries >= 1 && sample.entry_points[0] < size) {
    TraceFrom(context, sample, sample.entry_points[0], result);
  } else {
    TraceFrom(context, sample, 0, result);
  }
  for (int32_t e = 1; e < std::min(entries, kTracedEntries); ++e) {
    if (sample.entry_points[e] < size) TraceFrom(context, sample, sample.entry_points[e], result);
  }
  // At most 16 probes, from 0 to 3840. A probe landing on code already traced adds a break, which
  // lowers flow continuity.
  for (uint32_t probe = 0; probe < size && probe < kProbeSpan; probe += kProbeStride) {
    const OpcodeInfo* info = context.opcodes.ForByte(sample.payload()[probe]);
    if (info != nullptr && info->category != kCatUnclassified) TraceFrom(context, sample, probe, result);
  }
  std::printf("  Thread %d: sample %d done - traced %d instrs, depth %d, breaks %d, conflicts %d\n",
              thread_index, sample_index, result.traced, result.max_depth, result.breaks, result.conflicts);
}

bool VerifyBySimulation(InductionContext& context) {
  if (context.sample_count <= 0 || context.opcodes.size() <= 0) {
    ClearStats(context);
    return false;
  }

  std::vector<int32_t> traced_samples;
  // The limit applies before the filter: a null or short sample among the first ten is not
  // replaced by a later one.
  const int32_t limit = std::min<int32_t>({context.sample_count, kMaxTracedSamples,
                                           static_cast<int32_t>(context.samples.size())});
  for (int32_t i = 0; i < limit; ++i) {
    const RomSample* sample = context.samples[i].get();
    if (sample != nullptr && sample->payload_size >= kMinTracedPayload) traced_samples.push_back(i);
  }
  const int32_t n = static_cast<int32_t>(traced_samples.size());
  if (n == 0) {
    ClearStats(context);
    return false;
  }

  std::vector<SimTraceResult> results(n);
  const int32_t threads = std::min(n, kMaxThreads);
  std::printf("  Starting parallel simulation with %d threads on %d samples...\n", threads, n);
  // Slot t of the presized vector belongs to one sample, so the workers share no counters and need
  // no lock.
  RunParallel(threads, n, [&](int32_t first, int32_t last, int32_t thread_index) {
    for (int32_t t = first; t < last; ++t) {
      const int32_t index = traced_samples[t];
      SimulateSample(context, *context.samples[index], thread_index, t - first + 1, index, results[t]);
    }
  });
  std::printf("  All threads completed. Merging results...\n");

  SimTraceResult total;
  for (const SimTraceResult& r : results) {
    total.traced += r.traced;
    total.breaks += r.breaks;
    total.conflicts += r.conflicts;
    total.max_depth = std::max(total.max_depth, r.max_depth);
    total.valid_jumps += r.valid_jumps;
    total.invalid_jumps += r.invalid_jumps;
    total.valid_returns += r.valid_returns;
    total.invalid_returns += r.invalid_returns;
    total.flow_steps += r.flow_steps;
    total.out_of_range += r.out_of_range;
    total.no_opcode += r.no_opcode;
    total.overrun += r.overrun;
  }

  context.total_instructions_traced = total.traced;
  context.total_breaks = total.breaks;
  context.total_conflicts = total.conflicts;
  context.max_trace_depth = total.max_depth;

  // With 1000 instructions traced and 20 breaks, 5 * 20 / 1000 = 0.1 is lost and the score is 0.9;
  // from 200 breaks on it is 0.
  double flow = 0.0;
  if (total.traced > 0) flow = 1.0 - std::min(1.0, kBreakWeight * total.breaks / total.traced);
  // Ten violations in 300 checks cost 3 * 10 / 300 = 0.1. Out-of-range, undecodable and overrun
  // stops are violations but not checks, so the ratio can pass 1 and is capped.
  const int32_t violations = total.invalid_jumps + total.invalid_returns + total.out_of_range + total.no_opcode +
                             total.overrun;
  const int32_t checks = total.valid_jumps + total.invalid_jumps + total.valid_returns + total.invalid_returns +
                         total.flow_steps;
  double rules = 0.0;
  if (checks > 0) rules = 1.0 - std::min(1.0, kViolationWeight * violations / checks);
  context.flow_continuity = std::max(flow, 0.0);
  context.rule_consistency = std::max(rules, 0.0);

  std::printf("  Flow continuity: %.1f%%\n", context.flow_continuity * 100.0);
  std::printf("  Rule consistency: %.1f%%\n", context.rule_consistency * 100.0);
  std::printf("  Traced: %d instrs, Breaks: %d, Conflicts: %d, Max depth: %d\n", total.traced, total.breaks,
              total.conflicts, total.max_depth);
  std::printf("  Valid jumps: %d, Invalid: %d, Valid rets: %d, Invalid: %d\n", total.valid_jumps,
              total.invalid_jumps, total.valid_returns, total.invalid_returns);
  return true;
}
