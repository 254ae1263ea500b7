#pragma once

// Measures the entropy of every sliding 256-byte window of the payloads: the
// per-window values that code/data separation reads and the corpus mean.

#include <cstdint>
#include <vector>

#include "context/context.h"

constexpr uint64_t kEntropyWindow = 256;
constexpr uint64_t kEntropyStep = 128;
constexpr uint32_t kMaxEntropyWindows = 65536;

struct WindowEntropyResult {
  std::vector<double> entropies;  // one entry per window, in window order
  uint32_t window_count = 0;
  double mean = 0.0;  // 0 when there is no window
};

// Number of complete 256-byte windows (step 128) in n bytes, at most 65536.
uint32_t WindowCount(uint64_t n);

// Shannon entropy in bits of every 256-byte window of data[0..n).
WindowEntropyResult WindowEntropy(const uint8_t* data, uint64_t n);

// Fills every counted sample's window entropies and sets global_entropy.
void ComputeGlobalEntropy(InductionContext& context);
