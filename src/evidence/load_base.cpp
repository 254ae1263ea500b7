#include "evidence/load_base.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace evidence {

namespace {

// Bases are tried on 4 KiB boundaries: memory maps place ROM windows on such
// boundaries, and a finer step would let chance pick among near-equal bases.
constexpr uint32_t kBaseStep = 0x1000;
constexpr uint32_t kAddressSpace = 0x10000;
constexpr uint32_t kMaxBases = kAddressSpace / kBaseStep + 1;
// Bank sizes an image is voted in, bank by bank: cartridges switch 16 KiB
// banks, or 8 KiB or 4 KiB ones (then a larger chunk may hold banks mapped
// apart, or all at one address).
constexpr uint32_t kBankSizes[] = {0x4000, 0x2000, 0x1000};
// Densities are counted per unit of the smallest bank (each larger bank holds
// whole units).
constexpr uint32_t kDensityUnit = *std::min_element(std::begin(kBankSizes), std::end(kBankSizes));
// A base must explain this many hits above chance to be taken at all.
constexpr double kMinExcess = 6.0;
// A mirror is taken when the copy above the image explains at least this
// share of the hits of the image itself.
constexpr double kMirrorShare = 0.25;
// Bank-by-bank voting replaces the whole-image base (and smaller banks the
// larger) only when it explains this much more.
constexpr double kBankedAdvantage = 1.25;
// Or, against one whole placement, when the banks that move away from it
// explain this many hits more each: twice what a base must explain at all,
// as each moved bank picks the best of many bases and chance gives that a
// few hits.
constexpr double kMovedBankGain = 2.0 * kMinExcess;
// An image with this much code mapped votes with its code alone: the words
// of its data name whatever they name and drown the code's where data is
// most of the image.
constexpr uint32_t kMinVoteCode = 1024;

struct Word16 {
  uint32_t from;  // offset of the instruction
  uint32_t value;
};

// Every two-byte word inside the operand bytes of the decoded instructions
// (with in_code, of those inside the code map).
std::vector<Word16> OperandWords(const Image& image, const LengthModel& model, bool big_endian, bool in_code) {
  std::vector<Word16> words;
  for (uint32_t i = 0; i < image.size; ++i) {
    if (!CountedStart(image, i, in_code)) continue;
    const int32_t k = model.At(image.bytes + i, image.size - i);
    // A prefix's second byte selects the instruction: its operands follow it.
    for (int32_t j = model.IsPrefix(image.bytes[i]) ? 2 : 1; j + 1 < k; ++j) {
      if (i + static_cast<uint32_t>(j) + 1 >= image.size) break;
      words.push_back({i, Word(image.bytes + i + j, big_endian)});
    }
  }
  return words;
}

// Starts and non-fill bytes of each kDensityUnit of an image, read in one
// pass: a word that lands in a unit hits a start there by chance as often as
// the unit's starts are dense (code is denser than tables, and the words of
// a wrong base that land in the code would otherwise seem to hit), and an
// image votes up to eight times. Whether the image votes with its code map
// alone depends on how much code it has, so both counts of starts are kept.
struct Density {
  bool in_code = false;
  std::vector<double> per_unit;  // counted starts per non-fill byte

  explicit Density(const Image& image) {
    const size_t units = (static_cast<size_t>(image.size) + kDensityUnit - 1) / kDensityUnit;
    std::vector<uint32_t> starts(units), code_starts(units), content(units);
    uint32_t code = 0;
    for (size_t c = 0; c < units; ++c) {
      const uint32_t end = std::min<uint32_t>(image.size, static_cast<uint32_t>((c + 1) * kDensityUnit));
      for (uint32_t i = static_cast<uint32_t>(c * kDensityUnit); i < end; ++i) {
        const uint8_t f = image.flags[i];
        const uint32_t counted = (f & kFill) == 0;
        content[c] += counted;
        starts[c] += counted & ((f & kStart) != 0);
        code_starts[c] += counted & ((f & (kStart | kCode)) == (kStart | kCode));
        code += (f & kCode) != 0;
      }
    }
    in_code = code >= kMinVoteCode;
    per_unit.resize(units);
    for (size_t c = 0; c < units; ++c)
      per_unit[c] = content[c] == 0 ? 0.0
                                    : static_cast<double>(in_code ? code_starts[c] : starts[c]) /
                                          static_cast<double>(content[c]);
  }
};

struct Choice {
  uint32_t base = 0;
  double excess = 0.0;
  double mirror_excess = 0.0;
};

// Best base for the chunk [begin, end) from the words of its instructions;
// with allow_mirror, also the hits of a copy right above the chunk.
Choice VoteChunk(const Image& image, const std::vector<Word16>& words, uint32_t begin, uint32_t end,
                 const Density& density, bool allow_mirror, bool in_code) {
  const uint32_t len = end - begin;
  // Words come in ascending order of their instruction's offset.
  const auto by_from = [](const Word16& w, uint32_t at) { return w.from < at; };
  const auto first = std::lower_bound(words.begin(), words.end(), begin, by_from);
  const auto last = std::lower_bound(first, words.end(), end, by_from);
  // Each word votes only for the bases that put it inside the chunk (or its
  // mirror): a window of bases below its value, not every base.
  const uint32_t bases = len > kAddressSpace ? 0 : (kAddressSpace - len) / kBaseStep + 1;
  std::array<int64_t, kMaxBases> hits{}, mirror_hits{};
  std::array<double, kMaxBases> chance{}, mirror_chance{};
  const double* unit_density = density.per_unit.data();
  const auto vote = [&](uint32_t value, uint32_t low, uint32_t window, std::array<int64_t, kMaxBases>& hit_count,
                        std::array<double, kMaxBases>& chance_sum, uint32_t last_base) {
    // Bases b with low + b <= value < low + b + window, b <= last_base.
    if (value < low) return;
    const uint32_t above = value - low;
    const uint32_t lowest = above >= window ? (above - window) / kBaseStep + 1 : 0;
    const uint32_t highest = std::min(above / kBaseStep, last_base);
    for (uint32_t b = lowest; b <= highest; ++b) {
      const uint32_t at = begin + above - b * kBaseStep;
      hit_count[b] += CountedStart(image, at, in_code);
      chance_sum[b] += unit_density[at / kDensityUnit];
    }
  };
  const bool mirrors = allow_mirror && 2 * len <= kAddressSpace;
  const uint32_t mirror_bases = mirrors ? (kAddressSpace - 2 * len) / kBaseStep + 1 : 0;
  for (auto it = first; it != last && bases > 0; ++it) {
    vote(it->value, 0, len, hits, chance, bases - 1);
    if (mirror_bases > 0) vote(it->value, len, len, mirror_hits, mirror_chance, mirror_bases - 1);
  }
  Choice best;
  best.excess = -1e300;
  for (uint32_t b = 0; b < bases; ++b) {
    const double excess = static_cast<double>(hits[b]) - chance[b];
    if (excess > best.excess) {
      best.base = b * kBaseStep;
      best.excess = excess;
      best.mirror_excess = static_cast<double>(mirror_hits[b]) - mirror_chance[b];
    }
  }
  return best;
}

Mapping WholeImage(const Image& image, const std::vector<Word16>& words, const Density& density, bool in_code) {
  Mapping map;
  map.image_size = image.size;
  map.chunk_size = image.size;
  const Choice c = VoteChunk(image, words, 0, image.size, density, true, in_code);
  map.addresses = {c.base};
  map.mirrored = c.mirror_excess >= kMinExcess && c.mirror_excess >= kMirrorShare * c.excess;
  map.excess = c.excess + (map.mirrored ? c.mirror_excess : 0.0);
  map.found = map.excess >= kMinExcess;
  return map;
}

// Bank by bank. A bank whose own words explain fewer than kMinExcess hits
// (fill and a vector table, say) has no placement of its own, and adds
// nothing (the best of many bases explains a few hits by chance, and those
// summed over many small banks would let the smallest bank size win). It
// keeps the one whole, when the whole image was placed, or else continues
// the bank before it, as the banks of a ROM read in one piece do. An image
// larger than the address space is seen only through switched banks: there
// the second bank goes to the window, the address most strongly placed
// banks share (the first bank may be the fixed one, or in the window itself
// when the last bank is fixed), and from the third bank on a bank shares the
// address of the bank before (neighbours are switched into one window, and
// a cartridge may have several windows).
Mapping Banked(const Image& image, const std::vector<Word16>& words, const Density& density, bool in_code,
               uint32_t bank_size, const Mapping& whole) {
  Mapping map;
  map.image_size = image.size;
  map.chunk_size = bank_size;
  const bool keep_whole = whole.found && whole.addresses.size() == 1;
  std::vector<Choice> choices;
  for (uint32_t begin = 0; begin < image.size; begin += bank_size)
    choices.push_back(VoteChunk(image, words, begin, std::min(image.size, begin + bank_size), density, false, in_code));
  // The window: the address most strongly placed banks share, where two or
  // more share one.
  const bool switched = image.size > kAddressSpace;
  int64_t window_address = -1;
  if (switched) {
    std::array<int32_t, kMaxBases> sharing{};
    int32_t most = 1;
    for (const Choice& c : choices)
      if (c.excess >= kMinExcess && ++sharing[c.base / kBaseStep] > most) {
        most = sharing[c.base / kBaseStep];
        window_address = c.base;
      }
  }
  for (uint32_t begin = 0; begin < image.size; begin += bank_size) {
    const Choice& c = choices[begin / bank_size];
    if (keep_whole && c.excess < kMinExcess) {
      map.addresses.push_back(whole.addresses[0] + begin);
      continue;
    }
    if (c.excess < kMinExcess) {
      uint32_t next = c.base;
      if (!map.addresses.empty()) next = map.addresses.back() + bank_size;
      if (switched && map.addresses.size() == 1 && window_address >= 0) next = static_cast<uint32_t>(window_address);
      if (switched && map.addresses.size() >= 2) next = map.addresses.back();
      map.addresses.push_back(next + bank_size <= kAddressSpace ? next : c.base);
      continue;
    }
    map.addresses.push_back(c.base);
    map.excess += std::max(0.0, c.excess);
  }
  map.found = map.excess >= kMinExcess;
  return map;
}

// Without operand evidence, the entry points still place an image whose
// size is a power of two: memory decoding maps such a chip on a boundary of
// its own size, and every entry must fall inside that window. The entry
// points are the container's (0 is the loader's "none found") and the words
// of a vector table at the very end of the image, where processors that
// start from a vector find it (0 and all-ones are padding). The map then
// carries no excess: its confidence is zero.
bool PlaceByEntries(const Image& image, bool big_endian, Mapping& map) {
  const uint32_t size = image.size;
  if (size < 2 * kVectorWords || (size & (size - 1)) != 0 || size > kAddressSpace) return false;
  std::vector<uint32_t> entries;
  for (uint32_t e : EntryCandidates(image, big_endian))
    if (e != 0 && e != 0xFFFFu) entries.push_back(e);
  if (entries.empty()) return false;
  const uint32_t base = entries[0] & ~(size - 1);
  for (uint32_t e : entries)
    if (e < base || e - base >= size) return false;
  map.addresses = {base};
  map.mirrored = false;
  map.found = true;
  map.excess = 0.0;
  return true;
}

Mapping VoteImage(const Image& image, const LengthModel& model, bool big_endian, const Density& density) {
  const bool in_code = density.in_code;
  const std::vector<Word16> words = OperandWords(image, model, big_endian, in_code);
  Mapping best;
  if (image.size <= kAddressSpace) {
    best = WholeImage(image, words, density, in_code);
    if (!best.found) PlaceByEntries(image, big_endian, best);
  }
  for (uint32_t bank_size : kBankSizes) {
    if (image.size <= bank_size) continue;
    Mapping banked = Banked(image, words, density, in_code, bank_size, best);
    // An image too large for one window is banked whatever its evidence.
    // Against one whole placement, the banks that move away from it may
    // also each explain kMovedBankGain hits more: a cartridge that switches
    // banks into one window places its first two banks as a flat image does,
    // and a third bank of little code adds too little to the whole.
    int32_t moved = 0;
    if (best.addresses.size() == 1)
      for (size_t b = 0; b < banked.addresses.size(); ++b)
        moved += banked.addresses[b] != best.addresses[0] + static_cast<uint32_t>(b) * bank_size;
    const bool moved_banks_gain = moved > 0 && banked.excess - best.excess >= kMovedBankGain * moved;
    if (best.addresses.empty() ||
        (banked.found && (banked.excess > kBankedAdvantage * std::max(0.0, best.excess) || moved_banks_gain)))
      best = std::move(banked);
  }
  return best;
}

}  // namespace

std::vector<uint32_t> VectorTableWords(const Image& image, bool big_endian) {
  std::vector<uint32_t> words;
  for (uint32_t k = 1; k <= kVectorWords && 2 * k <= image.size; ++k)
    words.push_back(Word(image.bytes + image.size - 2 * k, big_endian));
  if (!image.map.found || words.size() < kVectorWords) return words;
  // The offset a word names under the image's map, or -1 outside its content.
  const auto named = [&](uint32_t word) -> int64_t {
    const int64_t off = image.map.Resolve(word, image.size - 1);
    return off < 0 || (image.flags[static_cast<size_t>(off)] & kFill) ? -1 : off;
  };
  bool on_start = false;
  for (uint32_t word : words) {
    const int64_t off = named(word);
    if (off < 0) return words;
    on_start |= (image.flags[static_cast<size_t>(off)] & kStart) != 0;
  }
  if (!on_start) return words;
  for (uint32_t k = kVectorWords + 1; k <= kMaxVectorWords && 2 * k <= image.size; ++k) {
    const uint32_t word = Word(image.bytes + image.size - 2 * k, big_endian);
    const int64_t off = named(word);
    if (off < 0 || !(image.flags[static_cast<size_t>(off)] & kStart)) break;
    words.push_back(word);
  }
  return words;
}

std::vector<uint32_t> EntryCandidates(const Image& image, bool big_endian) {
  std::vector<uint32_t> candidates = image.loader_entries;
  const std::vector<uint32_t> table = VectorTableWords(image, big_endian);
  candidates.insert(candidates.end(), table.begin(), table.end());
  return candidates;
}

BaseVote VoteLoadBases(std::vector<Image>& images, const LengthModel& model, const bool* order) {
  BaseVote vote;
  std::vector<Mapping> little(images.size()), big(images.size());
  for (size_t s = 0; s < images.size(); ++s) {
    const Density density(images[s]);
    if (order == nullptr || !*order) little[s] = VoteImage(images[s], model, false, density);
    if (order == nullptr || *order) big[s] = VoteImage(images[s], model, true, density);
    vote.excess_little += std::max(0.0, little[s].excess);
    vote.excess_big += std::max(0.0, big[s].excess);
  }
  vote.big_endian = order != nullptr ? *order : vote.excess_big > vote.excess_little;
  for (size_t s = 0; s < images.size(); ++s) images[s].map = vote.big_endian ? big[s] : little[s];
  return vote;
}

}  // namespace evidence
