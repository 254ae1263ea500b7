#pragma once

// Load address and byte order. Under the right base, the two-byte words in the
// operand bytes of the current decoding land on instruction starts far more
// often than chance (the start density of the 4 KiB where they land); under a
// wrong base or byte order they land at chance. Each image votes among bases on 4 KiB
// boundaries: as a whole (also mirrored once right above itself, as a small
// image in a larger window is), or, when that explains fewer hits, bank by
// bank in 16 KiB chunks, or 8 or 4 KiB ones where those explain more still
// (against a whole placement, also where each bank that moves away from it
// explains clearly more: banks switched into one window).
// The byte order is the one whose best bases explain more hits over the
// corpus. An image with a code map (from an earlier round, or a content class
// taken for code) votes with the words and starts of its code alone. Images
// are the ROM as the processor sees it (see Image), so banks begin at the
// ROM's own boundaries even behind a header the ROM holds.

#include <vector>

#include "evidence/content.h"
#include "evidence/length_model.h"

namespace evidence {

// Words at the end of an image read as a vector table: kVectorWords always,
// and up to kMaxVectorWords where the image is placed (see VectorTableWords).
constexpr uint32_t kVectorWords = 3;
constexpr uint32_t kMaxVectorWords = 16;

struct BaseVote {
  bool big_endian = false;
  double excess_little = 0.0;  // hits above chance summed over images, per byte order
  double excess_big = 0.0;
};

// The words of a vector table at the very end of the image, the last first
// (as many as the image holds, up to kVectorWords). Once the image is placed,
// a table whose kVectorWords words all name its content, one of them an
// instruction start, runs on backwards while each further word names an
// instruction start: many processors have more vectors than three (a table
// of interrupt handlers), and a word before a table rarely names a start.
std::vector<uint32_t> VectorTableWords(const Image& image, bool big_endian);

// The addresses an image may start at: the container's entry points, then
// the words of a vector table at the very end of the image.
std::vector<uint32_t> EntryCandidates(const Image& image, bool big_endian);

// Sets every image's map from its kStart flags and the model; returns the
// byte order it decided, or, given one in order, keeps that order.
BaseVote VoteLoadBases(std::vector<Image>& images, const LengthModel& model, const bool* order = nullptr);

// The two-byte word at p in the given byte order.
inline uint32_t Word(const uint8_t* p, bool big_endian) {
  return big_endian ? (static_cast<uint32_t>(p[0]) << 8 | p[1]) : (static_cast<uint32_t>(p[1]) << 8 | p[0]);
}

}  // namespace evidence
