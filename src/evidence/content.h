#pragma once

// What the engine reads of each sample: the payload with fill runs marked
// (a run of identical bytes long enough that it is padding, not content), the
// per-offset flags the later components set (instruction start, code,
// control-flow target), and the bounded, evenly spread selection of bytes the
// length fit runs on, so that a large corpus costs no more than a small one.

#include <cstdint>
#include <functional>
#include <vector>

#include "context/context.h"
#include "evidence/length_model.h"

namespace evidence {

// Per-offset flag bits of Image::flags.
enum : uint8_t {
  kFill = 1,    // inside a fill run
  kStart = 2,   // an instruction starts here in the current decoding
  kCode = 4,    // inside the code map
  kTarget = 8,  // an operand of a control-flow opcode lands here
  kTraced = 16,  // the code map's traversal marks, kept apart from kStart until it ends
  kRepeat = 32,  // repeats a stretch an earlier image or offset already holds
};

// Where each chunk of an image sits in the address space.
struct Mapping {
  bool found = false;
  uint32_t chunk_size = 0;          // the whole image, or one bank
  std::vector<uint32_t> addresses;  // window address per chunk
  bool mirrored = false;            // a single chunk that also answers at address + chunk_size
  double excess = 0.0;              // operand hits above chance that chose it
  uint64_t image_size = 0;

  // Image offset of address a seen from offset from, or -1.
  int64_t Resolve(uint32_t a, uint32_t from) const;
  // Address of image offset off (0 before any address is known).
  uint32_t AddressOf(uint64_t off) const;
};

// The ROM as the processor sees it: the payload, preceded by the header when
// the ROM itself holds it (offsets below lead), so that banks and load
// addresses fall on the ROM's own boundaries.
struct Image {
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  uint32_t lead = 0;  // the payload starts at this offset
  std::vector<uint8_t> flags;
  Mapping map;
  std::vector<uint32_t> loader_entries;  // entry points the container gave, as addresses
  std::vector<uint32_t> entries;         // resolved image offsets
};

// One stretch of bytes the length fit reads; decoding never crosses its end.
struct Span {
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
};

// Whether an instruction starts at offset i of the decoding a component
// counts: every start, or with in_code only those inside the code map.
inline bool CountedStart(const Image& image, uint32_t i, bool in_code) {
  const uint8_t need = in_code ? kStart | kCode : kStart;
  return (image.flags[i] & need) == need;
}

// Images of the loaded samples, with fill runs marked.
std::vector<Image> ReadImages(const InductionContext& context);

// Marks every run of identical bytes of at least kFillRun bytes.
void MarkFill(Image& image);

// Marks kRepeat on the bytes of every stretch of at least kRepeatWindow
// bytes that an earlier image, or an earlier offset, already holds.
void MarkRepeats(std::vector<Image>& images);

// Sets kStart at every instruction start of a linear decoding with the model,
// restarted after each fill run; clears it elsewhere.
void SweepStarts(Image& image, const LengthModel& model);

// The non-fill, non-repeated runs of every image whose bytes wanted(image
// index, offset) accepts, thinned to about budget bytes taken evenly across
// the corpus.
std::vector<Span> SelectRuns(const std::vector<Image>& images, uint64_t budget,
                             const std::function<bool(size_t, uint32_t)>& wanted);

// The non-fill runs of every image (with only_code, the code-map runs),
// thinned to about budget bytes taken evenly across the corpus.
std::vector<Span> FitSelection(const std::vector<Image>& images, bool only_code, uint64_t budget);

}  // namespace evidence
