// Load addresses when the operands say nothing: the container's entry points
// and a vector table at the image's end place an image whose size is a power
// of two on a boundary of its size, and only when every entry falls inside
// that one window. A placed image's vector table runs on while its words name
// instruction starts. When the operands do speak, an image's code map keeps
// the words of its data out of the vote, a bank without words of its own
// stays where the whole image's vote puts it, and words count against the
// start density where they land.

#include "evidence/load_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using namespace evidence;

// One image of bytes, no instruction starts marked yet.
std::vector<Image> OneImage(const std::vector<uint8_t>& bytes) {
  std::vector<Image> images(1);
  images[0].bytes = bytes.data();
  images[0].size = static_cast<uint32_t>(bytes.size());
  images[0].flags.assign(bytes.size(), 0);
  return images;
}

// The map the vote gives one image of bytes, its fill marked, swept with model.
Mapping Placed(const std::vector<uint8_t>& bytes, const LengthModel& model) {
  std::vector<Image> images = OneImage(bytes);
  MarkFill(images[0]);
  SweepStarts(images[0], model);
  VoteLoadBases(images, model);
  return images[0].map;
}

constexpr uint8_t kWordOpcode = 0x40;  // three bytes: itself and a little-endian word

// A fixed sequence of numbers below n (a linear congruential generator).
struct Numbers {
  uint32_t seed = 1;
  uint32_t operator()(uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  }
};

// size bytes, the first end of them kWordOpcode instructions naming
// word(offset), the rest 0.
template <class Word>
std::vector<uint8_t> WordProgram(uint32_t size, uint32_t end, Word&& word) {
  std::vector<uint8_t> bytes(size, 0);
  for (uint32_t i = 0; i + 2 < end; i += 3) {
    const uint32_t target = word(i);
    bytes[i] = kWordOpcode;
    bytes[i + 1] = static_cast<uint8_t>(target);
    bytes[i + 2] = static_cast<uint8_t>(target >> 8);
  }
  return bytes;
}

TEST(LoadBase, EntryPointsPlaceAnImageWithoutOperandEvidence) {
  struct Case {
    const char* name;
    uint32_t size;
    std::vector<uint32_t> entries;
    std::vector<uint8_t> tail;  // the image's last bytes
    bool found;
    uint32_t base;
  } cases[] = {
      {"one window", 0x4000, {0xC123, 0xFFF0}, {}, true, 0xC000},
      {"whole address space", 0x10000, {0x0100}, {}, true, 0x0000},
      {"vector table, no container entry", 0x4000, {0}, {0x10, 0xC0, 0x20, 0xC0, 0x30, 0xC0}, true, 0xC000},
      {"vector table beside padding", 0x2000, {0}, {0xFF, 0xFF, 0x20, 0xE0, 0x00, 0x00}, true, 0xE000},
      {"entries in two windows", 0x4000, {0x8123, 0xC123}, {}, false, 0},
      {"vector outside the entries' window", 0x4000, {0xC123}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x80}, false, 0},
      {"size not a power of two", 0x3000, {0xC123}, {}, false, 0},
      {"no entries", 0x4000, {}, {}, false, 0},
      {"only the loader's none-found entry", 0x4000, {0}, {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(c.size, 0);
    std::copy(c.tail.begin(), c.tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(c.tail.size()));
    std::vector<Image> images = OneImage(bytes);  // no instruction starts: no operand evidence
    images[0].loader_entries = c.entries;
    VoteLoadBases(images, LengthModel{});
    EXPECT_EQ(images[0].map.found, c.found);
    if (c.found) {
      EXPECT_EQ(images[0].map.addresses, std::vector<uint32_t>{c.base});
      EXPECT_EQ(images[0].map.Resolve(c.base + 0x10, 0), 0x10);
    }
  }
}

// A placed image's vector table runs on past its first three words while
// each further word names an instruction start; those three must all name
// its content, one of them a start. Before the image is placed, or when the
// three do not read as a table, the table is the three.
TEST(LoadBase, APlacedImagesVectorTableRunsOnWhileItsWordsNameStarts) {
  constexpr uint32_t kBase = 0xF000, kSize = 0x1000;
  struct Case {
    const char* name;
    std::vector<uint32_t> words;  // the last first
    bool placed;
    size_t read;
  } cases[] = {
      {"five words naming starts, then one inside an instruction", {0xF010, 0xF020, 0xF030, 0xF040, 0xF050, 0xF011}, true, 5},
      {"the first three name content but no start", {0xF011, 0xF021, 0xF031, 0xF040}, true, 3},
      {"one of the first three outside the image", {0xF010, 0x1234, 0xF030, 0xF040}, true, 3},
      {"not placed yet", {0xF010, 0xF020, 0xF030, 0xF040}, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(kSize, 0);
    for (size_t k = 0; k < c.words.size(); ++k) {
      const size_t at = kSize - 2 * (k + 1);
      bytes[at] = static_cast<uint8_t>(c.words[k]);
      bytes[at + 1] = static_cast<uint8_t>(c.words[k] >> 8);
    }
    std::vector<Image> images = OneImage(bytes);
    Image& image = images[0];
    for (uint32_t i = 0; i < 0x100; i += 0x10) image.flags[i] |= kStart;
    image.map.found = c.placed;
    image.map.chunk_size = kSize;
    image.map.image_size = kSize;
    image.map.addresses = {kBase};
    const std::vector<uint32_t> read = VectorTableWords(image, false);
    ASSERT_EQ(read.size(), c.read);
    for (size_t k = 0; k < read.size(); ++k) EXPECT_EQ(read[k], c.words[k]);
  }
}

// An 8 KiB image of three-byte instructions: a quarter code, whose words name
// its starts when it is loaded at 0x8000, and three quarters data, whose
// words would place it at 0x4000.
TEST(LoadBase, TheCodeMapOutvotesTheData) {
  constexpr uint32_t kSize = 0x2000, kCodeEnd = 0x800;
  LengthModel model;
  model.length[kWordOpcode] = 3;
  Numbers next;
  const std::vector<uint8_t> bytes = WordProgram(kSize, kSize, [&](uint32_t i) {
    return i < kCodeEnd ? 0x8000 + 3 * next(680) : 0x4000 + 3 * (kCodeEnd / 3 + 1 + 2 * next(680));
  });
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "code mapped" : "no code map");
    std::vector<Image> images = OneImage(bytes);
    if (mapped) std::fill(images[0].flags.begin(), images[0].flags.begin() + kCodeEnd, kCode);
    SweepStarts(images[0], model);
    VoteLoadBases(images, model);
    ASSERT_TRUE(images[0].map.found);
    EXPECT_EQ(images[0].map.addresses, std::vector<uint32_t>{mapped ? 0x8000u : 0x4000u});
  }
}

// A 16 KiB image: code in its first half, whose words name its starts at
// 0xC000 or point into its second half, which is fill. Read bank by bank the
// first half explains its hits better than the whole image does (the words
// into the fill miss there), but the second half has no words of its own: it
// stays where the whole image puts it.
TEST(LoadBase, ABankWithoutEvidenceKeepsTheWholeImagesPlacement) {
  constexpr uint32_t kSize = 0x4000, kHalf = 0x2000;
  LengthModel model;
  model.length[kWordOpcode] = 3;
  Numbers next;
  const std::vector<uint8_t> bytes = WordProgram(kSize, kHalf, [&](uint32_t) {
    return next(10) < 7 ? 0xC000 + 3 * next(kHalf / 3) : 0xE000 + next(kHalf - 16);
  });
  const Mapping map = Placed(bytes, model);
  ASSERT_TRUE(map.found);
  EXPECT_EQ(map.Resolve(0xC003, 0), 3);
  EXPECT_EQ(map.Resolve(0xE010, 0), 0x2010);
  EXPECT_EQ(map.AddressOf(0x2010), 0xE010u);
}

// A 48 KiB image of three 16 KiB banks, as a cartridge maps them: the first
// at 0, the other two at 0x4000 in turn. Each bank opens with code whose
// words name its own starts; the rest is records of two bytes, and every
// 4 KiB of records holds three words that name its own starts as if it lay
// at 0xC000, too few to place it. Such a piece has no placement of its own:
// it continues the piece before it and adds nothing to the vote, so the
// pieces' chance hits do not make 4 KiB banks win, and every piece lies
// where its bank does.
TEST(LoadBase, ABankPieceWithoutEvidenceContinuesThePieceBeforeIt) {
  constexpr uint32_t kBank = 0x4000, kPiece = 0x1000, kSize = 3 * kBank;
  constexpr uint32_t kAddress[] = {0x0000, 0x4000, 0x4000};
  constexpr uint8_t kRecord = 0x60;
  LengthModel model;
  model.length[kWordOpcode] = 3;
  model.length[kRecord] = 2;
  std::mt19937 rng(1);
  const auto next = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::vector<uint8_t> bytes(kSize);
  std::vector<std::pair<uint32_t, uint32_t>> words;  // (instruction, the start it names)
  for (uint32_t piece = 0; piece < kSize; piece += kPiece) {
    const bool code = piece % kBank == 0;
    // Each bank's code a byte further into its bank, so that no bank's
    // words name starts of another's at the same offsets.
    std::vector<uint32_t> starts;
    uint32_t i = piece;
    for (uint32_t pad = code ? piece / kBank : 0; pad > 0; --pad, ++i) {
      bytes[i] = kRecord;
      bytes[i + 1] = 1;
      starts.push_back(i);
      ++i;
    }
    const uint32_t first = i;
    for (int k = 0; k < (code ? 30 : 3); ++k, i += 3) {
      bytes[i] = kWordOpcode;
      starts.push_back(i);
    }
    for (; i + 2 <= piece + kPiece; i += 2) {
      bytes[i] = kRecord;
      bytes[i + 1] = static_cast<uint8_t>(1 + next(255));
      starts.push_back(i);
    }
    const auto piece_starts = static_cast<uint32_t>(starts.size());
    for (uint32_t at = first; bytes[at] == kWordOpcode; at += 3)
      words.emplace_back(at, code ? first + 3 * next(30) : starts[next(piece_starts)]);
  }
  for (const auto& [at, start] : words) {
    const bool code = start % kBank < kPiece;
    const uint32_t value = code ? kAddress[start / kBank] + start % kBank : 0xC000 + start % kPiece;
    bytes[at + 1] = static_cast<uint8_t>(value);
    bytes[at + 2] = static_cast<uint8_t>(value >> 8);
  }
  const Mapping map = Placed(bytes, model);
  ASSERT_TRUE(map.found);
  for (uint32_t off = 0; off < kSize; off += kPiece)
    EXPECT_EQ(map.AddressOf(off), kAddress[off / kBank] + off % kBank) << off;
}

// A 32 KiB image at 0x8000: code in its first 4 KiB, dense with starts (five
// in seven bytes), and two-byte records after it (one start in two bytes).
// A fifth of the code's words name its starts; the rest are small values
// (direct-page addresses, say), which base 0 puts into the dense code. They
// hit there by chance as often as the code's starts are dense, no more: base
// 0 explains nothing with them, and the image is not placed there, mirrored
// or not.
TEST(LoadBase, WordsThatLandInDenseCodeHitByChanceThere) {
  constexpr uint32_t kSize = 0x8000, kCodeEnd = 0x1000;
  constexpr uint8_t kPlain = 0x10, kRecord = 0x60;
  LengthModel model;
  model.length[kWordOpcode] = 3;
  model.length[kRecord] = 2;
  Numbers next;
  std::vector<uint8_t> bytes(kSize);
  for (uint32_t i = 0; i + 7 <= kCodeEnd; i += 7) {
    const uint32_t target = next(5) == 0 ? 0x8000 + 7 * next(kCodeEnd / 7) : next(kCodeEnd);
    bytes[i] = kWordOpcode;
    bytes[i + 1] = static_cast<uint8_t>(target);
    bytes[i + 2] = static_cast<uint8_t>(target >> 8);
    std::fill(bytes.begin() + i + 3, bytes.begin() + i + 7, kPlain);
  }
  for (uint32_t i = kCodeEnd; i + 2 <= kSize; i += 2) {
    bytes[i] = kRecord;
    bytes[i + 1] = static_cast<uint8_t>(next(256));
  }
  const Mapping map = Placed(bytes, model);
  ASSERT_TRUE(map.found);
  EXPECT_EQ(map.addresses, std::vector<uint32_t>{0x8000u});
  EXPECT_FALSE(map.mirrored);
}

}  // namespace
