#pragma once

// Function testing checks the opcode table by executing the detected
// functions of the first sample path by path: whether they return, how their
// paths end, how varied the executed opcodes are, and which jumps are taken
// only part of the time (those become conditional branches). Opcodes gain or lose
// confidence with the quality of the functions that run them.

#include <cstdint>

#include "context/context.h"

// What one function trace saw, over all paths of the function.
struct FunctionTraceRecord {
  int32_t executed = 0;
  int32_t distinct = 0;
  int32_t executions[256] = {};  // by opcode byte
  int32_t operand_bearing = 0;
  int32_t operands_by_type[8] = {};
  int32_t type_changes = 0;
  int32_t transfers = 0;
  int32_t calls = 0;
  int32_t returns = 0;
  // 0 none, 1 no opcode, 2 outside the payload, 3 limit reached, 4 call
  // limit, 5 loop, 6 no control transfer.
  int32_t end_reason = 0;
  bool returned = false;
  int32_t taken[256] = {};            // unconditional jumps that went to their target
  int32_t jump_executions[256] = {};  // unconditional jumps and conditional branches
};

// Traces the detected functions; true when functions were tested.
bool TestFunctions(InductionContext& context);

// Explores the function at start path by path and fills record. Uses
// context.opcode_by_byte as it stands.
void TraceFunctionPaths(const InductionContext& context, const RomSample& sample, uint32_t start,
                        FunctionTraceRecord& record);

// Rates a traced function from 0 to 1.
double FunctionQuality(const FunctionTraceRecord& record);

// Moves the confidence of every opcode by the quality of the functions that
// execute it, then blends the function results into overall_confidence.
void AdjustConfidenceByFunctions(InductionContext& context, const FunctionTraceRecord* records, int32_t count,
                                 const double* qualities);
