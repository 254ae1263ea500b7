#pragma once

// Opcode identification decides which byte values are opcodes and how long
// their instructions are, from each byte value's statistics across the
// corpus: its frequency, how steady that frequency is from sample to sample,
// and how unpredictable the bytes one and two positions after it are (an
// operand follows an opcode with noise). Fill bytes in runs are dropped.

#include <cstdint>

#include "context/context.h"

// Statistical profile of one byte value across all samples.
struct ByteProfile {
  uint8_t byte = 0;
  double freq = 0.0;  // share among all payload bytes
  double h1 = 0.0;    // entropy of the successor at distance 1
  double h2 = 0.0;    // entropy of the successor at distance 2
  double cv = 0.0;    // coefficient of variation of the per-sample frequency
  int32_t len = 1;    // estimated instruction length
  int64_t occ = 0;    // estimated occurrences: N * freq, truncated
  bool candidate = false;
};

using ByteProfileTable = ByteProfile[256];

// Shared arguments of the profile workers.
struct ByteProfileJob {
  const InductionContext* context = nullptr;
  ByteProfile* profiles = nullptr;
  uint64_t total_bytes = 0;  // N, the sum of all payload sizes
};

// Worker over byte values [first, last): fills their profiles. Per-sample
// counts come from each sample's byte_counts histogram.
void BuildByteProfiles(int32_t first, int32_t last, int32_t thread_index, ByteProfileJob& job);

// The h1 value at the sharpest bend of the ascending h1 curve of the frequent
// byte values; 2.0 when fewer than four are frequent.
double ElbowThreshold(const ByteProfileTable& profiles);

// Selects the opcode byte values (candidate flags) with their lengths,
// printing the selection lines.
void SelectOpcodeCandidates(const InductionContext& context, ByteProfileTable& profiles);

// Creates the opcode table; true when it ends non-empty.
bool IdentifyOpcodes(InductionContext& context);
