#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "context/context.h"

// Opcode byte to the first opcode-table record (in table order) with that
// first opcode byte; built by the caller for each partitioning run.
using OpcodeLookup = std::array<OpcodeInfo*, 256>;

OpcodeLookup BuildOpcodeLookup(const InductionContext& context);

// The job shared by the workers of one partitioning run.
struct OperandJob {
  InductionContext* context = nullptr;
  const OpcodeLookup* lookup = nullptr;
  double operand_entropy = 0.0;
  int32_t operand_variety = 0;
  bool progress = false;
  std::atomic<int32_t> processed{0};
};

struct OperandProbe {
  int32_t variety = 0;
  double entropy = 0.0;
};

// Variety and entropy of the operand byte at distance k after the opcode byte,
// over all multi-byte opcode occurrences.
OperandProbe ProbeOperandBytes(const InductionContext& context, const OpcodeLookup& lookup, int32_t k);

// Worker over opcode-table indices [first, last): types the operand fields.
// Both scans walk each sample's positions of the opcode byte (ForEachBytePosition).
void PartitionOperands(int32_t first, int32_t last, int32_t thread_index, OperandJob& job);

// Prepares job for one run over the whole table: the operand statistics at
// distance 1 from the opcode byte, the progress flag and a zero counter.
// lookup must outlive the run.
void PrepareOperandJob(OperandJob& job, InductionContext& context, const OpcodeLookup& lookup, bool progress);

// Runs PartitionOperands over every table index on 16 worker threads.
void RunOperandPartitioning(OperandJob& job);
