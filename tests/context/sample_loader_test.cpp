/*
 * Checks the sample loader at two levels. The table tests pass byte vectors straight to
 * DetectHeader and DetectEntryPoints, where the header step sets the payload bounds that the entry
 * point step reads. The directory tests write real files to a temporary folder and run LoadSamples
 * over it, checking which files are taken, in what order, and which of them get a position index.
 */
#include "context/sample_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Leaves the payload fields at their defaults: a test must run DetectHeader or set payload_size
// itself before it looks for entry points.
RomSample SampleOf(std::vector<uint8_t> bytes) {
  RomSample sample;
  sample.data = std::move(bytes);
  sample.file_size = sample.data.size();
  return sample;
}

// The bytes must fit, at + bytes.size() <= size, since std::copy does not grow the vector. The
// 0x11 filler is nonzero, so untouched words can look like addresses.
std::vector<uint8_t> WithBytes(size_t size, size_t at, std::vector<uint8_t> bytes) {
  std::vector<uint8_t> data(size, 0x11);
  std::copy(bytes.begin(), bytes.end(), data.begin() + at);
  return data;
}

const std::vector<uint8_t> kInes = {0x4E, 0x45, 0x53, 0x1A};
const std::vector<uint8_t> kGameBoy = {0xCE, 0xED, 0x66, 0x66, 0xCC, 0x0D};
const std::vector<uint8_t> kSega = {'S', 'E', 'G', 'A'};

// Byte 4 counts 16 KiB program banks, so 2 means 32768 bytes. The size must be at least 5 for that
// write.
std::vector<uint8_t> Ines(size_t size, uint8_t program_banks) {
  auto data = WithBytes(size, 0, kInes);
  data[4] = program_banks;
  return data;
}

void WriteFile(const fs::path& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

class SampleLoaderDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           ("ostrix_loader_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns full paths in load order, so callers can compare both the selection and the sorting.
  std::vector<std::string> LoadedNames(bool expect_loaded = true) {
    auto context = CreateInductionContext();
    EXPECT_EQ(LoadSamples(dir_.string(), context.get()), expect_loaded);
    std::vector<std::string> names;
    for (int32_t i = 0; i < context->sample_count; ++i) names.push_back(context->samples[i]->path);
    return names;
  }

  fs::path dir_;
};

}  // namespace

TEST(SampleLoader, DetectHeaderTable) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    const char* format;
    int32_t offset;
    uint64_t payload;
    int32_t mapped_header = 0;  // of the offset, the bytes the ROM itself holds
    // -1 means that the header names no entry point; of these rows, only the GameBoy ones expect
    // one.
    int32_t header_entry = -1;
  };
  // For iNES, 40976 bytes less the 16-byte header leave 40960. Two banks (32768) fit and set the
  // payload; four (65536) do not, so the payload is the rest of the file, as it is for a count of
  // 0. The signature needs at least one byte after the header: 17 bytes pass, 16 are Raw.
  const std::vector<Case> cases = {
      {"iNES, program ROM fits", Ines(40976, 2), "iNES", 16, 32768},
      {"iNES, program ROM too big", Ines(40976, 4), "iNES", 16, 40960},
      {"iNES, no program size", Ines(40976, 0), "iNES", 16, 40960},
      {"iNES signature, 16 bytes", Ines(16, 1), "Raw", 0, 16},
      {"iNES signature, 17 bytes", Ines(17, 1), "iNES", 16, 1},
      {"10 bytes", std::vector<uint8_t>(10, 0), "Unknown", 0, 10},
      {"3 bytes with iNES start", {0x4E, 0x45, 0x53}, "Unknown", 0, 3},
      {"GameBoy logo", WithBytes(400, 0x104, kGameBoy), "GameBoy", 336, 64, 336, 0x100},
      {"GameBoy logo, exactly 336", WithBytes(336, 0x104, kGameBoy), "GameBoy", 336, 0, 336, 0x100},
      {"SEGA at 0x100", WithBytes(600, 0x100, kSega), "SMD_Genesis", 512, 88, 512},
      {"SEGA, exactly 512", WithBytes(512, 0x100, kSega), "SMD_Genesis", 512, 0, 512},
      // Too small for the 512-byte header: would leave a negative payload.
      {"SEGA, 300 bytes", WithBytes(300, 0x100, kSega), "Raw", 0, 300},
      {"SEGA, 511 bytes", WithBytes(511, 0x100, kSega), "Raw", 0, 511},
      {"plain bytes", std::vector<uint8_t>(1000, 0xEA), "Raw", 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RomSample sample = SampleOf(c.data);
    DetectHeader(sample);
    EXPECT_STREQ(sample.format_name, c.format);
    EXPECT_EQ(sample.payload_offset, c.offset);
    EXPECT_EQ(sample.payload_size, c.payload);
    EXPECT_EQ(sample.mapped_header, c.mapped_header);
    EXPECT_EQ(sample.header_entry, c.header_entry);
    EXPECT_LE(sample.payload_offset + sample.payload_size, sample.file_size);
  }
}

TEST(SampleLoader, DetectEntryPointsTable) {
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    std::vector<uint32_t> entries;
  };
  auto end_words = [](size_t size, std::vector<uint8_t> tail) { return WithBytes(size, size - tail.size(), tail); };
  std::vector<uint8_t> start_words(0x10000, 0);  // end words unusable: the size is 0 modulo 65536
  // As 32-bit words, 0x11 is odd, 0 is skipped, and 0x20000 and 0x10000 are not below the size of
  // 0x10000. The second 0x10 stays: start words are not deduplicated, unlike end words. The memcpy
  // stores them in host byte order.
  const uint32_t words[8] = {0x10, 0x11, 0, 0x20000, 0xFFFE, 0x10, 0x8, 0x10000};
  std::memcpy(start_words.data(), words, sizeof words);
  std::vector<uint8_t> odd_words(64, 0);
  odd_words[0] = 0x01;  // one odd word, the rest zero

  // End words are the last three little-endian 16-bit words. In the first such row 0x8000 appears
  // twice and is listed once. For a size of 0x10010 the bound is 0x10, so 0x000F passes while
  // 0x0010 and 0x0100 do not. When no word is acceptable the result is a single entry 0, but 3
  // bytes give no entry at all.
  const std::vector<Case> cases = {
      {"3 bytes", {1, 2, 3}, {}},
      {"10 zero bytes", std::vector<uint8_t>(10, 0), {0}},
      {"equal end words", end_words(0x9000, {0x00, 0x80, 0x00, 0x80, 0x34, 0x12}), {0x8000, 0x1234}},
      {"end words bounded by the size", end_words(0x9000, {0x00, 0x90, 0xFF, 0x8F, 0x00, 0x00}), {0x8FFF}},
      {"end words modulo 65536", end_words(0x10010, {0x0F, 0x00, 0x10, 0x00, 0x00, 0x01}), {0x000F}},
      {"even start words below the size", start_words, {0x10, 0xFFFE, 0x10, 0x8}},
      {"no acceptable word", odd_words, {0}},
      {"5 bytes", {9, 9, 9, 9, 9}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RomSample sample = SampleOf(c.payload);
    // DetectHeader does not run here, so the whole vector is declared as payload by hand.
    sample.payload_size = sample.file_size;
    DetectEntryPoints(sample);
    std::vector<uint32_t> got(sample.entry_points, sample.entry_points + sample.entry_count);
    EXPECT_EQ(got, c.entries);
  }
}

TEST(SampleLoader, EntryPointsAreRelativeToThePayload) {
  // iNES file with one 16 KiB bank whose reset words point into it, and a tile
  // bank behind it that must not be read as the end of the payload.
  std::vector<uint8_t> file = Ines(16 + 16384 + 8192, 1);
  // Puts 0x3000, below the bank size of 0x4000, in the middle end word and zeroes the other two.
  // Left as filler they would read 0x1111, also below the bound, and add a second entry.
  file[16 + 16384 - 4] = 0x00;
  file[16 + 16384 - 3] = 0x30;
  file[16 + 16384 - 2] = 0x00;
  file[16 + 16384 - 1] = 0x00;
  file[16 + 16384 - 6] = 0x00;
  file[16 + 16384 - 5] = 0x00;
  RomSample sample = SampleOf(file);
  DetectHeader(sample);
  DetectEntryPoints(sample);
  ASSERT_EQ(sample.entry_count, 1);
  EXPECT_EQ(sample.entry_points[0], 0x3000u);
}

TEST_F(SampleLoaderDir, FirstPassTakesListedExtensionsInNameOrder) {
  WriteFile(dir_ / "b.nes", 100);
  // Only the last extension counts, and this pass has no 256-byte minimum: 20 and even 5 bytes
  // load.
  WriteFile(dir_ / "a.b.nes", 20);
  WriteFile(dir_ / "c.gg", 5);
  WriteFile(dir_ / "GAME.GB", 4000);  // capital extension: not listed
  WriteFile(dir_ / "nes", 4000);      // no dot
  WriteFile(dir_ / "notes.txt", 4000);
  WriteFile(dir_ / "empty.bin", 0);  // empty files never load
  // A directory with a listed extension is neither loaded nor searched.
  fs::create_directories(dir_ / "sub.nes");
  WriteFile(dir_ / "sub.nes" / "inner.nes", 100);
  const std::string d = dir_.string();
  EXPECT_EQ(LoadedNames(), (std::vector<std::string>{d + "/a.b.nes", d + "/b.nes", d + "/c.gg"}));

  // A full sample table stops the loader: the first files in name order stay.
  auto context = CreateInductionContext();
  context->sample_capacity = 2;
  ASSERT_TRUE(LoadSamples(d, context.get()));
  ASSERT_EQ(context->sample_count, 2);
  EXPECT_STREQ(context->samples[1]->path, (d + "/b.nes").c_str());
}

TEST_F(SampleLoaderDir, SecondPassTakesAnyFileFrom256Bytes) {
  WriteFile(dir_ / "GAME.GB", 300);
  WriteFile(dir_ / "small.txt", 255);
  WriteFile(dir_ / "exact", 256);
  // The only file with a listed extension is empty, so the first pass loads nothing and the second
  // one runs.
  WriteFile(dir_ / "empty.nes", 0);
  fs::create_directories(dir_ / "nested");
  WriteFile(dir_ / "nested" / "big.bin", 4000);
  const std::string d = dir_.string();
  // Capitals sort before small letters, so GAME.GB comes before exact; the file in the subfolder
  // is not found.
  EXPECT_EQ(LoadedNames(), (std::vector<std::string>{d + "/GAME.GB", d + "/exact"}));
}

TEST_F(SampleLoaderDir, NothingLoadableOrNoDirectoryFails) {
  WriteFile(dir_ / "tiny.dat", 255);
  EXPECT_TRUE(LoadedNames(false).empty());
  auto context = CreateInductionContext();
  EXPECT_FALSE(LoadSamples((dir_ / "missing").string(), context.get()));
  // A path to a regular file fails just like a missing directory.
  EXPECT_FALSE(LoadSamples((dir_ / "tiny.dat").string(), context.get()));
  EXPECT_FALSE(LoadSamples(dir_.string(), nullptr));
}

TEST_F(SampleLoaderDir, LoadedSampleIsIndexedAfterHeader) {
  std::vector<uint8_t> file = Ines(16 + 16384, 1);
  // The first byte after the 16-byte header; the rest of the bank is 0x11, so 0xA9 has the single
  // position 0.
  file[16] = 0xA9;
  {
    // The inner block closes the stream, so the data is on file before the loader reads it.
    std::ofstream out(dir_ / "game.nes", std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  auto context = CreateInductionContext();
  ASSERT_TRUE(LoadSamples(dir_.string(), context.get()));
  const RomSample& sample = *context->samples[0];
  EXPECT_EQ(sample.file_size, file.size());
  EXPECT_STREQ(sample.format_name, "iNES");
  // Positions are payload offsets: the header bytes are not in the index.
  EXPECT_EQ(sample.byte_positions[0xA9], std::vector<uint32_t>{0});
  EXPECT_TRUE(sample.byte_positions[0x4E].empty());
}

// Only the first kIndexedSamples samples get a positions index; every sample
// gets its byte histogram.
TEST_F(SampleLoaderDir, IndexesOnlyTheLeadingSamples) {
  // The inclusive bound writes one file more than the index limit.
  for (int i = 0; i <= kIndexedSamples; ++i) {
    char name[32];
    // Zero padding makes name order match number order, so the last file written is also the last
    // one loaded.
    std::snprintf(name, sizeof name, "rom%03d.bin", i);
    WriteFile(dir_ / name, 300);
  }
  auto context = CreateInductionContext();
  ASSERT_TRUE(LoadSamples(dir_.string(), context.get()));
  ASSERT_EQ(context->sample_count, kIndexedSamples + 1);
  const RomSample& last_indexed = *context->samples[kIndexedSamples - 1];
  const RomSample& unindexed = *context->samples[kIndexedSamples];
  EXPECT_TRUE(last_indexed.positions_indexed);
  EXPECT_EQ(last_indexed.byte_positions['x'].size(), 300u);
  EXPECT_FALSE(unindexed.positions_indexed);
  EXPECT_TRUE(unindexed.byte_positions['x'].empty());
  EXPECT_EQ(unindexed.byte_counts['x'], 300u);
}
