#pragma once

// Compares the induced model with the profiles of well-known instruction-set
// families and, when one matches well, lifts weak confidences and supplies a
// missing register count.

#include <cstdint>

#include "context/context.h"

// Reference profile of a well-known instruction-set family.
struct IsaPrior {
  const char* label;
  int32_t word_width;          // descriptive
  bool fixed_length;
  int32_t fixed_length_bytes;  // descriptive; 0 for variable-length families
  int32_t min_length;
  int32_t max_length;
  int32_t min_registers;
  int32_t max_registers;
  int32_t opcode_count;        // typical number of distinct opcodes
  double branch_share;         // jumps and conditional branches
  double call_share;
};

constexpr int32_t kIsaPriorCount = 7;
extern const IsaPrior kIsaPriors[kIsaPriorCount];

// Match score (0 to 1) of the induced model against one profile.
double ScoreIsaPrior(const InductionContext& context, const IsaPrior& prior);

// Uses the best-matching profile (when it scores above 0.4) to lift a low
// overall confidence, lift weak opcodes of a small table and supply a missing
// register count. Prints nothing.
bool InjectIsaPriors(InductionContext& context);
