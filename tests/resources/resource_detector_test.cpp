#include "resources/resource_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

void Put(Bytes& file, size_t at, const Bytes& bytes) { std::copy(bytes.begin(), bytes.end(), file.begin() + at); }
void Put(Bytes& file, size_t at, const char* text) { std::memcpy(file.data() + at, text, std::strlen(text)); }

std::unique_ptr<InductionContext> ContextWith(std::vector<Bytes> files) {
  auto context = CreateInductionContext();
  for (Bytes& file : files) {
    auto sample = std::make_unique<RomSample>();
    sample->data = std::move(file);
    sample->file_size = sample->data.size();
    sample->payload_size = sample->data.size();
    BuildBytePositionIndex(*sample);
    context->samples.push_back(std::move(sample));
  }
  context->sample_count = static_cast<int32_t>(context->samples.size());
  return context;
}

// Runs the detector and returns its console output.
std::string Detect(InductionContext& context) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(DetectResources(context));
  return testing::internal::GetCapturedStdout();
}

struct Expected {
  const char* type_name;
  uint32_t offset;
  int32_t size;
};

// MPEG audio frame headers: MPEG-1 128 kbit/s 44.1 kHz (417-byte frames) and
// MPEG-2 64 kbit/s 22.05 kHz (208-byte frames).
Bytes Mp3Stream(size_t at, uint8_t b1, uint8_t b2, size_t frame, size_t file_size) {
  Bytes file(file_size, 0);
  Put(file, at, {0xFF, b1, b2, 0x00});
  Put(file, at + frame, {0xFF, b1, b2, 0x00});
  return file;
}

TEST(ResourceDetector, EmbeddedSignatures) {
  struct Case {
    const char* name;
    Bytes file;
    std::vector<Expected> records;
  };
  std::vector<Case> cases;
  {
    Bytes f(512, 0);
    Put(f, 100, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
    Put(f, 133, "IEND");
    cases.push_back({"PNG with IEND", f, {{"PNG Image", 100, 41}}});
  }
  {
    Bytes f(512, 0);
    Put(f, 100, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
    Put(f, 506, "IEND");  // too close to the end to count
    cases.push_back({"PNG without IEND", f, {{"PNG Image", 100, 412}}});
  }
  {
    // Several pictures in a row: each one ends at the first "IEND" behind
    // its own signature, whether that lies before or behind an earlier hit's.
    const Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes f(2048, 0);
    for (size_t at : {0, 450, 600, 1000, 2000}) Put(f, at, png);
    Put(f, 500, "IEND");
    Put(f, 800, "IEND");
    cases.push_back({"PNG series",
                     f,
                     {{"PNG Image", 0, 508},
                      {"PNG Image", 450, 58},
                      {"PNG Image", 600, 208},
                      {"PNG Image", 1000, 1048},
                      {"PNG Image", 2000, 48}}});
  }
  {
    Bytes f(8192, 0);
    Put(f, 10, {'B', 'M', 0x28, 0x23, 0x00, 0x00});  // 9000: not below the remaining 8182
    Put(f, 6000, {'B', 'M', 0x32, 0x00, 0x00, 0x00});
    cases.push_back({"BMP sizes", f, {{"BMP Image", 10, 4096}, {"BMP Image", 6000, 50}}});
  }
  {
    Bytes f(256, 0);
    Put(f, 0, "GIF89a");
    Put(f, 40, {0x00, 0x3B});
    Put(f, 100, "GIF87a");
    cases.push_back({"GIF with and without trailer", f, {{"GIF87a Image", 100, 156}, {"GIF89a Image", 0, 42}}});
  }
  {
    Bytes f(4096, 0x11);
    Put(f, 20, {0x00, 0x00, 0x01, 0x00, 0x02, 0x00});
    cases.push_back({"ICO", f, {{"ICO Icon", 20, 2 * 16 + 1030}}});
  }
  {
    Bytes f(256, 0);
    Put(f, 0, {'R', 'I', 'F', 'F', 0x10, 0, 0, 0, 'A', 'V', 'I', ' '});
    Put(f, 64, {'R', 'I', 'F', 'F', 0x10, 0, 0, 0, 'W', 'A', 'V', 'E'});
    cases.push_back({"RIFF", f, {{"WAV Audio", 64, 192}}});
  }
  cases.push_back({"MPEG-1 stream", Mp3Stream(50, 0xFB, 0x90, 417, 1000), {{"MP3 (sync1)", 50, 950}}});
  cases.push_back({"MPEG-2 stream", Mp3Stream(30, 0xF3, 0x80, 208, 400), {{"MP3 (sync2)", 30, 370}}});
  cases.push_back({"padded MPEG-1 frame", Mp3Stream(50, 0xFB, 0x92, 418, 1000), {{"MP3 (sync1)", 50, 950}}});
  cases.push_back({"lone sync pattern", Mp3Stream(50, 0xFB, 0x90, 900, 1000), {}});
  cases.push_back({"wrong second header", Mp3Stream(50, 0xFB, 0x90, 416, 1000), {}});
  {
    Bytes f(300, 0);
    Put(f, 0, "PK\x03\x04");
    cases.push_back({"ZIP", f, {{"ZIP Archive", 0, 300}}});
  }
  {
    // The first hit covers the rest of the file: the scan of its row jumps
    // to its last 64 bytes.
    Bytes f(600, 0);
    Put(f, 8, "PK\x03\x04");
    Put(f, 300, "PK\x03\x04");
    Put(f, 560, "PK\x03\x04");
    cases.push_back({"jump over a hit", f, {{"ZIP Archive", 8, 592}, {"ZIP Archive", 560, 40}}});
  }

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = ContextWith({c.file});
    Detect(*context);
    ASSERT_EQ(context->resource_count, static_cast<int32_t>(c.records.size()));
    for (size_t i = 0; i < c.records.size(); ++i) {
      const ResourceRecord& r = context->resources[i];
      EXPECT_STREQ(r.type_name, c.records[i].type_name);
      EXPECT_EQ(r.offset, c.records[i].offset);
      EXPECT_EQ(r.size, c.records[i].size);
      EXPECT_EQ(r.sample_index, 0);
    }
  }
}

TEST(ResourceDetector, SignatureRecordFieldsAndLines) {
  // Blocks of one byte: the four signature bytes are printable (a region of
  // kind 1); their 16-byte block holds 5 values (tile-like).
  Bytes f(256, 0);
  Put(f, 0x40, "%PDF");
  auto context = ContextWith({f, Bytes(16, 0)});
  EXPECT_EQ(Detect(*context),
            "  Resource detector: scanning 256 bytes across 2 samples\n"
            "  Detected 1 resources (deduped 0): 1 magic sigs, 0 NES CHR, 0 string/data regions, 6.2% tile density\n"
            "  Navigation regions: 3 (green:header, blue:code, yellow:data/text, red:resource, black:empty)\n");
  const ResourceRecord& r = context->resources[0];
  EXPECT_STREQ(r.type_name, "PDF Document");
  EXPECT_EQ(r.res_type, 6);
  EXPECT_EQ(r.confidence, 0.97);
  EXPECT_STREQ(r.desc, "Magic: PDF Document @ 0x40");
}

TEST(ResourceDetector, SizeEstimates) {
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t res_type;
    int64_t size;
  } cases[] = {
      {"MIDI header length 6", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 0, 0, 0}, 1, 20},
      {"MIDI header length 0", {'M', 'T', 'h', 'd', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 65536},
      {"MIDI cut short", {'M', 'T', 'h', 'd', 0, 0, 0, 6}, 1, 4096},
      {"OGG", {'O', 'g', 'g', 'S'}, 1, 65536},
      {"FLAC", {'f', 'L', 'a', 'C'}, 1, 32768},
      {"ID3", {'I', 'D', '3', 3, 0, 0}, 1, 65536},
      {"ID3 at the end", {'I', 'D', '3', 3}, 1, 4096},
      {"font", {0, 1, 0, 0}, 2, 131072},
      {"JPEG", {0xFF, 0xD8, 0xFF}, 0, 4096},
      {"ICO cut short", {0, 0, 1, 0, 2}, 0, 4096},
      {"archive", {'P', 'K', 3, 4}, 3, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EstimateResourceSize(c.bytes.data(), c.bytes.size(), 0, c.res_type), c.size);
  }
}

TEST(ResourceDetector, CountTileLikeBlocks) {
  Bytes bytes(5 * 16 + 8, 0);
  for (int k = 0; k < 4; ++k) bytes[k] = static_cast<uint8_t>(k + 1);           // 5 distinct
  for (int k = 0; k < 13; ++k) bytes[16 + k] = static_cast<uint8_t>(k + 1);     // 14 distinct
  for (int k = 0; k < 14; ++k) bytes[32 + k] = static_cast<uint8_t>(k + 1);     // 15 distinct
  for (int k = 0; k < 3; ++k) bytes[48 + k] = static_cast<uint8_t>(k + 1);      // 4 distinct
  for (int k = 0; k < 8; ++k) bytes[80 + k] = static_cast<uint8_t>(k + 1);      // partial block
  EXPECT_EQ(CountTileLikeBlocks(bytes.data(), bytes.size()), 2);
  EXPECT_EQ(CountTileLikeBlocks(bytes.data(), 15), 0);
}

// An iNES image: header, `program_banks` × 16 KiB of non-zero, non-text code
// bytes and `tile_banks` × 8 KiB of tiles cycling through 1, 2, 3.
Bytes Ines(uint8_t program_banks, uint8_t tile_banks, size_t cut = 0) {
  Bytes f(16 + program_banks * 16384 + tile_banks * 8192, 0xEA);
  Put(f, 0, {0x4E, 0x45, 0x53, 0x1A, program_banks, tile_banks, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  for (size_t k = 16 + program_banks * 16384; k < f.size(); ++k) f[k] = static_cast<uint8_t>(1 + k % 3);
  f.resize(f.size() - cut);
  return f;
}

TEST(ResourceDetector, InesTileBanksAndRegions) {
  // No tile banks, and a file one byte shorter than its header promises: no
  // record, not counted. The header block holds 6 values (tile-like).
  auto context = ContextWith({Ines(1, 1), Ines(1, 0), Ines(1, 1, 1), Ines(2, 8)});
  const std::string out = Detect(*context);
  EXPECT_NE(out.find("  Detected 2 resources (deduped 0): 0 magic sigs, 2 NES CHR, 0 string/data regions, 0.1% tile density\n"),
            std::string::npos)
      << out;
  ASSERT_EQ(context->resource_count, 2);
  const ResourceRecord& r = context->resources[0];
  EXPECT_STREQ(r.type_name, "Image [2BPP Tile]");
  EXPECT_EQ(r.offset, 16u + 16384u);
  EXPECT_EQ(r.size, 8192);
  EXPECT_EQ(r.confidence, 0.92);
  EXPECT_EQ(r.sample_index, 0);
  EXPECT_STREQ(r.desc, "NES CHR: 512 tiles (1x8KB) 512 pat | 2BPP BitPlane Tile BIN");
  // 64 KiB of tiles: judged on the first 16 KiB, the record covers them all.
  EXPECT_EQ(context->resources[1].sample_index, 3);
  EXPECT_EQ(context->resources[1].size, 65536);
  EXPECT_STREQ(context->resources[1].desc, "NES CHR: 4096 tiles (8x8KB) 1024 pat | 2BPP BitPlane Tile BIN");

  // Sample 0 (24592 bytes, blocks of 97): header, code, then the tile bank
  // from the block that overlaps it.
  ASSERT_EQ(context->nav_region_count, 3);
  const int32_t expected[3][3] = {{0, 97, 4}, {97, 16393, 0}, {16393, 24592, 3}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(context->nav_regions[i].start, expected[i][0]);
    EXPECT_EQ(context->nav_regions[i].end, expected[i][1]);
    EXPECT_EQ(context->nav_regions[i].kind, expected[i][2]);
  }
}

TEST(ResourceDetector, TextRuns) {
  Bytes f(400, 0);
  Put(f, 10, std::string(31, 'a').c_str());
  Put(f, 50, std::string(32, 'b').c_str());
  std::string long_run = "hello\tworld\n" + std::string(80, 'c');
  Put(f, 100, long_run.c_str());
  Put(f, 350, std::string(50, 'd').c_str());
  auto context = ContextWith({f});
  const std::string out = Detect(*context);
  EXPECT_NE(out.find("  Detected 3 resources (deduped 0): 0 magic sigs, 0 NES CHR, 3 string/data regions"),
            std::string::npos)
      << out;
  ASSERT_EQ(context->resource_count, 3);
  EXPECT_EQ(context->resources[0].offset, 50u);
  EXPECT_EQ(context->resources[0].size, 32);
  EXPECT_EQ(context->resources[0].confidence, 0.75);
  EXPECT_EQ(context->resources[0].res_type, 4);
  EXPECT_STREQ(context->resources[0].desc, ("ASCII@0x32: \"" + std::string(32, 'b') + "\"").c_str());
  EXPECT_EQ(context->resources[1].size, 92);
  EXPECT_STREQ(context->resources[1].desc, ("ASCII@0x64: \"helloworld" + std::string(48, 'c') + "\"").c_str());
  EXPECT_EQ(context->resources[2].offset, 350u);
  EXPECT_EQ(context->resources[2].size, 50);
  EXPECT_EQ(context->resources[2].confidence, 0.7);
  EXPECT_STREQ(context->resources[2].desc, "ASCII@0x15E (end of file)");
}

// A file of short text runs, more than the detector records: the runs past
// the cap, the one reaching the end of the file included, are not recorded.
TEST(ResourceDetector, TextRunRecordsAreCapped) {
  const size_t runs = kMaxTextRunRecords + 100;
  Bytes f(runs * 33 + 40, 0);
  for (size_t i = 0; i < runs; ++i) Put(f, i * 33, std::string(32, 'x').c_str());
  Put(f, runs * 33, std::string(40, 'y').c_str());
  auto context = ContextWith({f});
  Detect(*context);
  int32_t text_records = 0;
  uint32_t last_offset = 0;
  for (const ResourceRecord& record : context->resources) {
    if (record.res_type != kResText) continue;
    ++text_records;
    last_offset = std::max(last_offset, record.offset);
  }
  EXPECT_EQ(text_records, kMaxTextRunRecords);
  EXPECT_EQ(last_offset, static_cast<uint32_t>(kMaxTextRunRecords - 1) * 33);
}

TEST(ResourceDetector, EndOfFileRunNeedsRoomInTheArray) {
  // `runs` closed text runs, then one that reaches the end of the file.
  struct Case {
    int runs;
    int32_t records;
    int32_t capacity;
  } cases[] = {{63, 64, 64}, {64, 64, 64}, {65, 66, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runs);
    Bytes f(c.runs * 33 + 40, 0);
    for (int i = 0; i < c.runs; ++i) Put(f, i * 33, std::string(32, 'x').c_str());
    Put(f, c.runs * 33, std::string(40, 'y').c_str());
    auto context = ContextWith({f});
    Detect(*context);
    EXPECT_EQ(context->resource_count, c.records);
    EXPECT_EQ(context->resource_capacity, c.capacity);
  }
}

TEST(ResourceDetector, DeduplicationKeepsHigherConfidenceOrLargerSize) {
  // A PNG at offset 0 and the tile-density record (offset 0, whole file):
  // the larger tile record takes over when the PNG ends early; a PNG running
  // to the end of the file keeps its place.
  for (bool short_png : {true, false}) {
    SCOPED_TRACE(short_png);
    Bytes f(1024, 0);
    for (size_t k = 64; k < 1024; ++k) f[k] = static_cast<uint8_t>(0x80 + k % 8);
    Put(f, 0, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
    if (short_png) Put(f, 20, "IEND");
    auto context = ContextWith({f});
    const std::string out = Detect(*context);
    ASSERT_EQ(context->resource_count, 1);
    EXPECT_STREQ(context->resources[0].type_name, short_png ? "Image [?BPP]" : "PNG Image");
    EXPECT_EQ(context->resources[0].size, 1024);
    // Tile-like: the 60 blocks from 64 on, the signature block, and the
    // block holding "IEND".
    const char* density = short_png ? "96.9%" : "95.3%";
    EXPECT_NE(out.find(std::string("  Detected 1 resources (deduped 1): 1 magic sigs, 0 NES CHR, 1 string/data regions, ") +
                       density + " tile density\n"),
              std::string::npos)
        << out;
    if (short_png) {
      // The description is cut to 127 characters.
      EXPECT_STREQ(context->resources[0].desc,
                   "Tile:62blk 96.9% | BPP:1-8,15,16,24,32 | RGB565/555/888/RGBA8888/BGR565/BGR888 | "
                   "BitPlane/Linear/Tile/Sprite/RLE/Gray8/Indexed ");
    }
  }
}

TEST(ResourceDetector, DeduplicationAcrossSamplesAndGroups) {
  // Tile banks of four iNES samples: three share the offset 16 + 16 KiB with
  // sizes 8, 16 and 8 KiB, one lies behind 32 KiB of program. The first of
  // the three keeps its place and takes over the larger record; the last
  // stays absorbed.
  auto context = ContextWith({Ines(1, 1), Ines(1, 2), Ines(2, 1), Ines(1, 1)});
  const std::string out = Detect(*context);
  EXPECT_NE(out.find("  Detected 2 resources (deduped 1): 0 magic sigs, 4 NES CHR, 0 string/data regions"),
            std::string::npos)
      << out;
  ASSERT_EQ(context->resource_count, 2);
  EXPECT_EQ(context->resources[0].offset, 16u + 16384u);
  EXPECT_EQ(context->resources[0].size, 16384);
  EXPECT_EQ(context->resources[0].sample_index, 1);
  EXPECT_EQ(context->resources[1].offset, 16u + 32768u);
  EXPECT_EQ(context->resources[1].sample_index, 2);
}

TEST(ResourceDetector, NavigationRegions) {
  // All zero: one empty region.
  auto zeros = ContextWith({Bytes(1000, 0)});
  Detect(*zeros);
  ASSERT_EQ(zeros->nav_region_count, 1);
  EXPECT_EQ(zeros->nav_regions[0].start, 0);
  EXPECT_EQ(zeros->nav_regions[0].end, 1000);
  EXPECT_EQ(zeros->nav_regions[0].kind, 5);

  // Blocks of 4 bytes: code, printable text, a picture (resource overlap),
  // an archive (other overlap) and a large font that covers more than half
  // of the file and so overlaps nothing.
  Bytes f(1024, 0xEA);
  Put(f, 40, "ab\x01\x02" "cd\x01\x02");
  Put(f, 200, {0x00, 0x01, 0x00, 0x00});
  Put(f, 600, "GIF87a");
  Put(f, 620, {0x00, 0x3B});
  Put(f, 1000, "PK\x03\x04");
  auto context = ContextWith({f});
  Detect(*context);
  ASSERT_EQ(context->resource_count, 3);
  const int32_t expected[6][3] = {{0, 40, 0},     {40, 48, 1},    {48, 600, 0},
                                  {600, 624, 3}, {624, 1000, 0}, {1000, 1024, 1}};
  ASSERT_EQ(context->nav_region_count, 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(context->nav_regions[i].start, expected[i][0]);
    EXPECT_EQ(context->nav_regions[i].end, expected[i][1]);
    EXPECT_EQ(context->nav_regions[i].kind, expected[i][2]);
  }

  // An empty first sample: true, nothing recorded, nothing printed.
  auto empty = ContextWith({Bytes()});
  EXPECT_EQ(Detect(*empty), "");
  EXPECT_EQ(empty->resource_count, 0);
  EXPECT_EQ(empty->nav_region_count, 0);
  EXPECT_EQ(empty->resource_capacity, 64);
  EXPECT_EQ(empty->nav_capacity, 256);
}

}  // namespace
