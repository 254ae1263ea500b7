#pragma once

// The scorecard of an induced opcode table against a documented instruction
// set: how well the opcode set, the lengths and the control-flow classes
// agree. Filled when a run is given a truth table; the reports carry it.

#include <array>
#include <cstdint>
#include <vector>

struct ClassScore {
  int32_t true_positives = 0;
  int32_t false_positives = 0;
  int32_t false_negatives = 0;
  double precision = 0.0;
  double recall = 0.0;
  double f1 = 0.0;
};

// Control-flow classes in scorecard order.
enum ScoredClass { kScoredReturn, kScoredCall, kScoredJump, kScoredBranch, kScoredClasses };

struct Scorecard {
  ClassScore opcode_set;
  int32_t length_right = 0;
  int32_t length_scored = 0;
  double length_accuracy = 0.0;
  std::array<ClassScore, kScoredClasses> classes{};
  double flow_mean_f1 = 0.0;
  std::vector<uint8_t> wrong;          // listed, not documented
  std::vector<uint8_t> missed;         // documented, not listed
  std::vector<uint8_t> wrong_length;   // listed and documented, length not accepted
  std::vector<uint8_t> wrong_class;    // listed and documented, control-flow class differs
};
