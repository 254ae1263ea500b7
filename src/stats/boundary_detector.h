#pragma once

// Boundary detection makes the first guess at the instruction lengths: a
// fixed length when some period of the bytes shows a low-entropy opcode
// position, otherwise a variable range chosen by the byte entropy of each
// sample. Candidate models are scored on every sample and the best mean wins.
// It runs only while the opcode table is still empty.

#include <cstdint>

#include "context/context.h"

// A proposed instruction-length model and its mean score over the samples.
struct LengthCandidate {
  int32_t min_len = 0;
  int32_t max_len = 0;
  int32_t alignment = 0;  // period (fixed) or best auto-correlation lag (variable)
  bool fixed = false;
  double score = 0.0;
};

// Normalised auto-correlation of data[0..n) at lag k; 0 when undefined.
double AutoCorrelation(const uint8_t* data, uint64_t n, uint64_t k);

// Shannon entropy in bits of the byte-value histogram of data[0..n).
double ByteEntropy(const uint8_t* data, uint64_t n);

// First period L in 2..6 whose phase-0 bytes have low entropy relative to the
// other phases; 0 when none.
int32_t FindFixedPeriod(const uint8_t* data, uint64_t n);

// Sets candidate.score to this byte range's score.
void ScoreCandidate(const uint8_t* data, uint64_t n, LengthCandidate& candidate);

// First instruction-length model; false only without samples.
bool DetectBoundaries(InductionContext& context);
