#pragma once

// Simulation checks the opcode table by tracing execution through the
// samples from their entry points and probe points. Broken traces lower the
// flow continuity; jumps and returns to invalid places, undecodable bytes and
// overruns lower the rule consistency. Both scores feed the convergence test
// of the iterative induction.

#include <cstdint>
#include <vector>

#include "context/context.h"

// Counters of all traces run over one sample, with the sample's visited set.
struct SimTraceResult {
  int32_t traced = 0;
  int32_t breaks = 0;
  int32_t conflicts = 0;
  int32_t max_depth = 0;
  int32_t valid_jumps = 0;
  int32_t invalid_jumps = 0;
  int32_t valid_returns = 0;
  int32_t invalid_returns = 0;
  int32_t flow_steps = 0;
  int32_t out_of_range = 0;
  int32_t no_opcode = 0;
  int32_t overrun = 0;
  std::vector<uint8_t> visited = std::vector<uint8_t>(65536, 0);  // one flag per 16-bit address
};

// Traces samples on worker threads; true when it stored new results.
bool VerifyBySimulation(InductionContext& context);

// Traces one sample from its entry points and probe points (the work of one
// sample on a simulation worker thread).
void SimulateSample(const InductionContext& context, const RomSample& sample, int32_t thread_index,
                    int32_t running_count, int32_t sample_index, SimTraceResult& result);

// Runs one trace from start and adds to result. Uses context.opcode_by_byte
// as it stands.
void TraceFrom(const InductionContext& context, const RomSample& sample, uint32_t start,
               SimTraceResult& result);
