#pragma once

// The control-flow phase decides which opcodes are returns, calls,
// unconditional jumps and conditional branches, from how their operands point
// into the samples (targets that land on instruction starts, returns shortly
// after call targets, short displacements) and from opcodes whose class is
// already anchored. It then scores the control-flow graph those classes give,
// finds the functions of the first sample and corrects opcode lengths whose
// function sizes look implausible.
//
// The phase is an ordered list of named steps, so that the runner, the tests
// and the benchmark all walk the same sequence.

#include <span>

#include "context/context.h"

struct ControlFlowStep {
  const char* name;
  void (*run)(InductionContext& context);
  bool changes_model;  // it may change opcode classes or lengths
};

// The steps of the phase in the order they run.
std::span<const ControlFlowStep> ControlFlowSteps();

// Runs every step in order. With keep_model, the steps that would change
// opcode classes or lengths are skipped, each with a console line, so that a
// model decided beforehand stays as it is.
void AnalyzeControlFlow(InductionContext& context, bool keep_model = false);
