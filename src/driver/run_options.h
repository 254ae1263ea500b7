#pragma once

// What the command line asks of one run; filled by ParseCommandLine and read
// by the pipeline runner.

#include <cstdint>
#include <optional>
#include <string>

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
};
