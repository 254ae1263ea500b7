#pragma once

// Operand partitioning decides the type of each opcode's operand fields
// (register, immediate, address or relative displacement) from the values
// that follow the opcode byte in the samples: one-byte operands are registers
// unless operand bytes vary enough corpus-wide, and operands that are mostly
// small, signed both ways and repetitive are displacements.

#include <array>
#include <atomic>
#include <cstdint>

#include "context/context.h"

// The job shared by the workers of one partitioning run.
struct OperandJob {
  InductionContext* context = nullptr;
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
OperandProbe ProbeOperandBytes(const InductionContext& context, int32_t k);

// Worker over opcode-table indices [first, last): types the operand fields.
// Both scans walk each sample's positions of the opcode byte (ForEachBytePosition).
void PartitionOperands(int32_t first, int32_t last, int32_t thread_index, OperandJob& job);

// Prepares job for one run over the whole table: the operand statistics at
// distance 1 from the opcode byte, the progress flag and a zero counter.
void PrepareOperandJob(OperandJob& job, InductionContext& context, bool progress);

// Runs PartitionOperands over every table index on 16 worker threads.
void RunOperandPartitioning(OperandJob& job);

// Types the operand fields of every opcode, with progress lines; false when
// the table is empty.
bool PartitionOperandFields(InductionContext& context);
