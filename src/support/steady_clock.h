#pragma once

// Whole milliseconds of the steady clock, the time base of the console's
// duration lines.

#include <chrono>
#include <cstdint>

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Seconds since a NowMs() reading.
inline double SecondsSince(int64_t start_ms) { return static_cast<double>(NowMs() - start_ms) / 1000.0; }
