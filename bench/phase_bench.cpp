// Times phases 3 to 7 (byte statistics, boundary model, opcode table, operand
// typing, addressing modes) on a corpus directory:
//   phase_bench <corpus-dir>
// The phases print their usual lines; the timing summary follows them.

#include <chrono>
#include <cstdio>

#include "context/context.h"
#include "context/sample_loader.h"
#include "support/worker_pool.h"
#include "opcodes/addressing_mode.h"
#include "opcodes/opcode_identifier.h"
#include "opcodes/operand_partitioner.h"
#include "stats/boundary_detector.h"
#include "stats/global_entropy.h"
#include "stats/ngram_frequencies.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The runner's phase-6 block without its header lines.
void PartitionAllOperands(InductionContext& context) {
  // Without opcodes no job is prepared, and the phase 6 row then shows close to zero.
  if (context.opcodes.size() == 0) return;
  OperandJob job;
  PrepareOperandJob(job, context, true);
  RunOperandPartitioning(job);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
    return 1;
  }
  auto context = CreateInductionContext();
  // Started after the context is created, so the load time covers LoadSamples alone.
  Clock::time_point start = Clock::now();
  if (!LoadSamples(argv[1], context.get())) {
    std::fprintf(stderr, "no samples loaded from %s\n", argv[1]);
    return 1;
  }
  const double load_ms = MillisecondsSince(start);
  uint64_t total_bytes = 0;
  for (int32_t s = 0; s < context->sample_count; ++s) total_bytes += context->samples[s]->payload_size;

  // One slot for each timed call below. The summary loop walks the whole array and prints each
  // label with %s, so a slot left unfilled would pass a null pointer; the size and the calls must
  // change together.
  struct Timed {
    const char* label;
    double ms;
  } timed[6] = {};

  // The clock is restarted right before each call, so storing the previous result is not counted.
  // All phases work on the one context and run once each, so a row is a single measurement and not
  // a best of several.
  start = Clock::now();
  ComputeNgramFrequencies(*context);
  timed[0] = {"phase 3a n-gram frequencies", MillisecondsSince(start)};
  start = Clock::now();
  ComputeGlobalEntropy(*context);
  timed[1] = {"phase 3b global entropy", MillisecondsSince(start)};
  start = Clock::now();
  DetectBoundaries(*context);
  timed[2] = {"phase 4 boundary detector", MillisecondsSince(start)};
  start = Clock::now();
  IdentifyOpcodes(*context);
  timed[3] = {"phase 5 opcode identifier", MillisecondsSince(start)};
  start = Clock::now();
  // Has to follow phase 5, since it returns at once while the opcode table is empty.
  PartitionAllOperands(*context);
  timed[4] = {"phase 6 operand partitioner", MillisecondsSince(start)};
  start = Clock::now();
  InduceAddressingModes(*context);
  timed[5] = {"phase 7 addressing modes", MillisecondsSince(start)};

  std::printf("\nCorpus: %d samples, %llu payload bytes (loaded in %.1f ms)\n", context->sample_count,
              static_cast<unsigned long long>(total_bytes), load_ms);
  double total_ms = 0.0;
  // The total is the sum of the six rows, so the loading time above is not part of it.
  for (const Timed& t : timed) {
    std::printf("  %-30s %10.2f ms\n", t.label, t.ms);
    total_ms += t.ms;
  }
  std::printf("  %-30s %10.2f ms\n", "phases 3 to 7", total_ms);
  // Results left in the context by the phases. If they differ between two runs on the same corpus,
  // the times compare different work.
  std::printf("  opcodes=%d, lengths %d~%d, addressing modes=%d\n", context->opcodes.size(), context->min_instr_len,
              context->max_instr_len, context->addr_mode_count);
  return 0;
}
