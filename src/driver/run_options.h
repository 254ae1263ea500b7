#pragma once

// What the command line asks of one run; filled by ParseCommandLine and read
// by the pipeline runner.

#include <cstdint>
#include <optional>
#include <string>

// How the instruction set is induced: the classic phases, or the evidence
// engine, whose model the later phases then keep.
enum class InductionMode { kClassic, kEvidence };

struct RunOptions {
  std::optional<std::string> input_dir;
  std::optional<std::string> output_dir;
  std::optional<std::string> model_path;
  std::optional<std::string> rom_path;
  int32_t cpu_threads = 8;
  int32_t max_iterations = 100;
  bool fast_mode = false;
  bool quick_mode = false;
  bool verbose = false;
  InductionMode induction = InductionMode::kClassic;
  std::optional<std::string> truth_path;  // a truth table to score the induced table against
  bool listing_all = false;               // evidence mode: a listing of every sample, not only the first
};
