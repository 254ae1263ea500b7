#pragma once

// Fixed-size character fields of the shared records.

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Writes printf-style text into a fixed character field, cut to fit.
template <size_t N>
inline void SetText(char (&field)[N], const char* format, ...) __attribute__((format(printf, 2, 3)));
template <size_t N>
inline void SetText(char (&field)[N], const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(field, N, format, args);
  va_end(args);
}
