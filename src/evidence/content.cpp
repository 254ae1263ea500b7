#include "evidence/content.h"

#include <algorithm>
#include <unordered_set>

namespace evidence {

namespace {

// A run of identical bytes this long is padding: eight equal bytes in a row
// are rare inside instructions of any byte-oriented processor.
constexpr uint32_t kFillRun = 8;
// The fit selection is cut into pieces of this size, so that it samples every
// part of the corpus rather than its first images.
constexpr uint32_t kPieceSize = 2048;
// Runs shorter than this hold no instruction sequence worth fitting.
constexpr uint32_t kMinSpan = 4;
// Stretches this long that occur twice are one copy of shared content: the
// same runtime library linked into every image, or the same image twice.
// Fitting every copy would weigh that library's idioms once per image.
constexpr uint32_t kRepeatWindow = 16;
// One window in this many (chosen by its hash, so the same content is chosen
// in every copy) is remembered, which keeps the cost to a few lookups per
// 100 bytes while still covering almost every byte of a long shared stretch.
constexpr uint64_t kAnchorEvery = 8;
}  // namespace

int64_t Mapping::Resolve(uint32_t a, uint32_t from) const {
  if (!found || addresses.empty()) return -1;
  const uint64_t chunk = from / chunk_size;
  if (chunk < addresses.size() && a >= addresses[chunk] && a - addresses[chunk] < chunk_size) {
    const uint64_t off = chunk * chunk_size + (a - addresses[chunk]);
    return off < image_size ? static_cast<int64_t>(off) : -1;
  }
  if (addresses.size() == 1) {
    if (mirrored && a >= addresses[0] + chunk_size && a - addresses[0] < 2ull * chunk_size) {
      const uint64_t off = a - addresses[0] - chunk_size;
      return off < image_size ? static_cast<int64_t>(off) : -1;
    }
    return -1;
  }
  // Another bank: only when exactly one bank is mapped at that address.
  int64_t found_off = -1;
  for (size_t c = 0; c < addresses.size(); ++c) {
    if (a < addresses[c] || a - addresses[c] >= chunk_size) continue;
    if (found_off >= 0) return -1;
    found_off = static_cast<int64_t>(c * chunk_size + (a - addresses[c]));
  }
  return found_off < static_cast<int64_t>(image_size) ? found_off : -1;
}

uint32_t Mapping::AddressOf(uint64_t off) const {
  if (addresses.empty() || chunk_size == 0) return 0;
  const uint64_t chunk = std::min<uint64_t>(off / chunk_size, addresses.size() - 1);
  return static_cast<uint32_t>(addresses[chunk] + (off - chunk * chunk_size));
}

void MarkFill(Image& image) {
  const uint8_t* b = image.bytes;
  uint32_t i = 0;
  while (i < image.size) {
    uint32_t j = i + 1;
    while (j < image.size && b[j] == b[i]) ++j;
    if (j - i >= kFillRun)
      for (uint32_t k = i; k < j; ++k) image.flags[k] |= kFill;
    i = j;
  }
}

void MarkRepeats(std::vector<Image>& images) {
  // Polynomial rolling hash of the last kRepeatWindow bytes.
  constexpr uint64_t kMultiplier = 0x100000001b3ull;
  uint64_t drop = 1;  // kMultiplier^(kRepeatWindow - 1), the weight of the byte leaving the window
  for (uint32_t k = 1; k < kRepeatWindow; ++k) drop *= kMultiplier;
  std::unordered_set<uint64_t> seen;
  for (Image& image : images) {
    if (image.size < kRepeatWindow) continue;
    const uint8_t* b = image.bytes;
    uint64_t hash = 0;
    uint32_t fill_in_window = 0;  // fill bytes among the window's bytes
    for (uint32_t i = 0; i < image.size; ++i) {
      if (i >= kRepeatWindow) {
        hash -= b[i - kRepeatWindow] * drop;
        fill_in_window -= (image.flags[i - kRepeatWindow] & kFill) != 0;
      }
      hash = hash * kMultiplier + b[i] + 1;
      fill_in_window += (image.flags[i] & kFill) != 0;
      if (i + 1 < kRepeatWindow || fill_in_window > 0) continue;
      // Finalise before choosing anchors: the low bits of the raw hash follow the last byte alone.
      const uint64_t mixed = (hash ^ (hash >> 29)) * 0xbf58476d1ce4e5b9ull;
      if ((mixed >> 32) % kAnchorEvery != 0) continue;
      if (!seen.insert(mixed).second)
        for (uint32_t k = i + 1 - kRepeatWindow; k <= i; ++k) image.flags[k] |= kRepeat;
    }
  }
}

std::vector<Image> ReadImages(const InductionContext& context) {
  std::vector<Image> images;
  images.reserve(static_cast<size_t>(context.sample_count));
  for (int32_t s = 0; s < context.sample_count; ++s) {
    const RomSample& sample = *context.samples[static_cast<size_t>(s)];
    Image image;
    const int32_t lead = std::clamp(sample.mapped_header, 0, sample.payload_offset);
    const uint64_t begin = static_cast<uint64_t>(sample.payload_offset - lead);
    image.bytes = sample.data.data() + begin;
    image.size =
        static_cast<uint32_t>(std::min<uint64_t>(sample.payload_size + static_cast<uint64_t>(lead),
                                                 sample.data.size() - std::min<uint64_t>(begin, sample.data.size())));
    image.lead = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(lead), image.size));
    image.flags.assign(image.size, 0);
    if (sample.header_entry >= 0) image.loader_entries.push_back(static_cast<uint32_t>(sample.header_entry));
    for (int32_t e = 0; e < sample.entry_count && e < kMaxEntryPoints; ++e)
      image.loader_entries.push_back(sample.entry_points[e]);
    MarkFill(image);
    images.push_back(std::move(image));
  }
  return images;
}

void SweepStarts(Image& image, const LengthModel& model) {
  uint32_t i = 0;
  while (i < image.size) {
    if (image.flags[i] & kFill) {
      image.flags[i] &= static_cast<uint8_t>(~kStart);
      ++i;
      continue;
    }
    image.flags[i] |= kStart;
    // The instruction's other bytes, cut by fill or the end of the image.
    const uint32_t next = i + static_cast<uint32_t>(model.At(image.bytes + i, image.size - i));
    for (++i; i < next && i < image.size && !(image.flags[i] & kFill); ++i) image.flags[i] &= static_cast<uint8_t>(~kStart);
  }
}

std::vector<Span> SelectRuns(const std::vector<Image>& images, uint64_t budget,
                             const std::function<bool(size_t, uint32_t)>& wanted) {
  std::vector<Span> pieces;
  uint64_t total = 0;
  for (size_t s = 0; s < images.size(); ++s) {
    const Image& image = images[s];
    const auto inside = [&](uint32_t k) { return !(image.flags[k] & (kFill | kRepeat)) && wanted(s, k); };
    uint32_t i = 0;
    while (i < image.size) {
      if (!inside(i)) {
        ++i;
        continue;
      }
      uint32_t j = i;
      while (j < image.size && inside(j) && j - i < kPieceSize) ++j;
      if (j - i >= kMinSpan) {
        pieces.push_back({image.bytes + i, j - i});
        total += j - i;
      }
      i = j;
    }
  }
  if (total <= budget) return pieces;
  // Keep pieces evenly: a piece is taken when the share owed so far exceeds
  // what was taken by at least half of it.
  std::vector<Span> kept;
  const double ratio = static_cast<double>(budget) / static_cast<double>(total);
  double owed = 0.0;
  double taken = 0.0;
  for (const Span& piece : pieces) {
    owed += piece.size * ratio;
    if (owed >= taken + piece.size * 0.5) {
      kept.push_back(piece);
      taken += piece.size;
    }
  }
  return kept;
}

std::vector<Span> FitSelection(const std::vector<Image>& images, bool only_code, uint64_t budget) {
  return SelectRuns(images, budget,
                    [&](size_t s, uint32_t k) { return !only_code || (images[s].flags[k] & kCode) != 0; });
}

}  // namespace evidence
