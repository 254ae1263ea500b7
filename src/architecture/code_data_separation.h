#pragma once

// Code/data separation decides for each 128-byte block of every sample
// whether it holds code or data, from the entropy of the block's window,
// how code-like its windows look at several scales, printable and zero
// bytes, long runs of one value, and how many operands point into it.

#include <cstdint>

#include "context/context.h"

// Block size of the code/data map: block b covers payload offsets 128*b to
// 128*b + 127 and starts where entropy window b starts.
constexpr int32_t kCodeDataBlockSize = 128;

// Builds the code/data block map of every sample (1 code, 0 data).
bool SeparateCodeData(InductionContext& context);

// Share (0 to 1) of code-like windows of the block [start, end), averaged over
// the window sizes that fit at least twice into the block; 0.5 when none fits.
double MultiScaleCodeScore(const uint8_t* payload, uint64_t start, uint64_t end, uint64_t payload_size,
                           const int32_t (&window_sizes)[4]);

// Clears line_counts (line k covers offsets 16k to 16k+15) and counts in it the
// 8- and 16-bit operand targets of the data-referencing opcodes, scanned over
// the first 4096 bytes of the first 10 samples.
void CountDataReferences(const InductionContext& context, int32_t* line_counts, uint64_t line_count);
