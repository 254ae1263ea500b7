#pragma once

// Instruction lengths by description length. A linear decoding with a length
// model gives every byte a role: opcode, or operand byte j of a k-byte
// instruction. Each role codes its bytes with its own adaptive distribution;
// opcode bytes, low operand bytes and high address bytes are distributed very
// differently, so the true segmentation codes the bytes in the fewest bits.
// The fit is a coordinate ascent over first bytes, each move scored exactly by
// re-decoding only from the starts it changes until the decoding meets the old
// one again. Data in the spans pulls the lengths towards a segmentation of its
// own: the engine fits on the code map, or on one content class at a time, for
// that reason. A role no true instruction fills codes whatever is put in it
// cheaply: a frequent pair of instructions then fits as one instruction of
// that length. The model's shared_roles leaves the longest length no roles of
// its own. Its conditioned_roles codes each opcode byte in the context of the
// first byte of the instruction before it and each operand byte by its opcode
// and position: a pair read as one instruction then codes its second opcode
// by the first, as the pair read apart does, and gains nothing from a
// compiler's favourite sequences; the true reading keeps the better context.

#include <array>
#include <cstdint>
#include <vector>

#include "evidence/content.h"
#include "evidence/length_model.h"

namespace evidence {

struct LengthFit {
  LengthModel model;
  double total_bits = 0.0;
  int32_t passes = 0;
};

// Fits the lengths on the spans, starting from start; pinned lengths stay.
// With try_prefixes, frequent
// first bytes are also tried as prefixes (see LengthModel): only on code,
// since a table of up to 256 lengths also fits the structure of data (the
// letter pairs of text, say) in fewer bits. With kicks, the ascent is
// repeated that many times from the best fit with a few frequent first bytes
// given random lengths, and the fewest bits win: an ascent can stop where a
// group of wrong lengths only pays off changed together.
LengthFit FitLengths(const std::vector<Span>& spans, const LengthModel& start, bool try_prefixes = false,
                     int32_t kicks = 0);

// Bits of the fit's adaptive code (its Dirichlet prior over 256 byte values)
// for a sequence with these counts of each value.
double AdaptiveCodeBits(const std::array<int64_t, 256>& counts);

// Bits the same code spends on the values of added (value, count) after a
// sequence with the counts of base (base_total in all): the code of both less
// that of base alone, visiting only the values added.
double AdaptiveCodeBitsAfter(const std::array<int64_t, 256>& base, int64_t base_total,
                             const std::vector<std::pair<uint8_t, int64_t>>& added);

// The model with the lengths the conditioned roles shorten: a coordinate
// ascent in those roles from the model, whose moves only shorten an opcode
// (or make a prefix a one-byte opcode) and must each save a clear number of
// bits; pinned lengths stay. In plain roles a compiler's favourite pair of
// instructions codes in fewer bits read as one, and the fit keeps such
// merges; in conditioned roles the pair read apart codes the instruction
// after it in its true context and gains, while a true operand read as an
// opcode gains little.
LengthModel ShortenedLengths(const std::vector<Span>& spans, const LengthModel& model);

// Bits the length model's choice for each first byte saves on the spans over
// its best other choice (0 for a byte with too few starts to be tried).
std::array<double, 256> LengthGains(const std::vector<Span>& spans, const LengthModel& model);

}  // namespace evidence
