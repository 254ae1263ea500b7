#pragma once

// Small helpers shared by the control-flow and structure passes: bounded
// sample access, payload-size sums, occurrence walks over the per-byte
// position index, and the class writes (category plus mnemonic).

#include <bit>
#include <cstdint>

#include "context/context.h"

// The sample at index i, or null when the slot is empty or out of range.
inline const RomSample* SampleAt(const InductionContext& context, int32_t i) {
  if (i < 0 || i >= context.sample_count || i >= static_cast<int32_t>(context.samples.size())) return nullptr;
  return context.samples[i].get();
}

// Number of samples to examine when a pass looks at the first `limit` ones.
inline int32_t SampleLimit(const InductionContext& context, int32_t limit) {
  int32_t n = context.sample_count < limit ? context.sample_count : limit;
  if (n > static_cast<int32_t>(context.samples.size())) n = static_cast<int32_t>(context.samples.size());
  return n < 0 ? 0 : n;
}

// Sum of payload sizes of the first `limit` samples (64-bit: large corpora
// overflow 32 bits).
inline uint64_t PayloadSum(const InductionContext& context, int32_t limit) {
  uint64_t total = 0;
  const int32_t n = SampleLimit(context, limit);
  for (int32_t i = 0; i < n; ++i)
    if (const RomSample* s = SampleAt(context, i)) total += s->payload_size;
  return total;
}

inline int64_t PayloadSize(const RomSample& sample) { return static_cast<int64_t>(sample.payload_size); }

// Calls f(p) for each payload offset p holding byte c from which an
// instruction of `length` bytes fits, in ascending order; f returns false to
// stop. Returns false when f stopped the walk.
template <typename F>
inline bool ForEachOccurrence(const RomSample& sample, uint8_t c, int64_t length, F&& f) {
  const int64_t size = PayloadSize(sample);
  bool stopped = false;
  ForEachBytePosition(sample, c, [&](uint32_t pos) {
    const int64_t p = pos;
    if (p + length > size) return false;
    stopped = !f(p);
    return !stopped;
  });
  return !stopped;
}

// Opcode bytes within two bits of each other belong to one family.
inline bool WithinTwoBits(uint8_t a, uint8_t b) { return std::popcount(static_cast<unsigned>(a ^ b)) <= 2; }

inline void SetClass(OpcodeInfo& op, int32_t category, const char* mnemonic) {
  op.category = category;
  SetText(op.mnemonic, "%s", mnemonic);
}

inline uint16_t ReadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Number of operand fields to look at: operand_count limited to the 4 slots.
inline int32_t FieldCount(const OpcodeInfo& op) {
  return op.operand_count < 0 ? 0 : (op.operand_count > 4 ? 4 : op.operand_count);
}
