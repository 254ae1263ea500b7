#include "resources/resource_detector.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr int32_t kInitialResourceCapacity = 64;
constexpr int32_t kMaxSignatureRecords = 128;
constexpr double kFrameSyncConfidence = 0.7;
// The record array grows to at least kMinResourceCapacity, then doubles.
constexpr int32_t kMinResourceCapacity = 8;

// Files up to kDenseScanLimit bytes are searched for signatures at every
// offset, larger ones every kSparseScanStep bytes. After a hit the scan jumps
// over the resource but its last kRescanTail bytes.
constexpr size_t kDenseScanLimit = 65536;
constexpr size_t kSparseScanStep = 16;
constexpr int64_t kRescanTail = 64;
// Assumed sizes where the format gives none: any resource, a PNG without its
// end chunk, Ogg and FLAC streams, a MIDI file with an implausible header
// (under kMinMidiSize bytes), an ID3-tagged stream and a font.
constexpr int64_t kDefaultResourceSize = 4096;
constexpr int64_t kPngFallbackSize = 8192;
constexpr int64_t kOggSize = 65536;
constexpr int64_t kFlacSize = 32768;
constexpr int64_t kMinMidiSize = 17;
constexpr int64_t kMidiFallbackSize = 65536;
constexpr int64_t kId3Size = 65536;
constexpr int64_t kFontSize = 131072;
// An icon's size is estimated from its image count: kIconEntryBytes per image
// plus kIconSizeBase.
constexpr int32_t kIconEntryBytes = 16;
constexpr int32_t kIconSizeBase = 1030;

// iNES layout: a 16-byte header, program banks of 16 KiB, tile banks of 8 KiB.
constexpr size_t kInesHeaderSize = 16;
constexpr size_t kProgramBankSize = 16384;
constexpr size_t kTileBankSize = 8192;
// Tiles are blocks of kTileBytes bytes. A tile bank is recorded when, of its
// first kJudgedTileBytes bytes, more than one tile per kBytesPerPatternTile
// bytes of bank holds at least kMinPatternDistinct distinct values.
constexpr size_t kTileBytes = 16;
constexpr size_t kJudgedTileBytes = 16384;
constexpr size_t kBytesPerPatternTile = 128;
constexpr int32_t kMinPatternDistinct = 3;
constexpr double kTileBankConfidence = 0.92;
// A block with kMinTileDistinct to kMaxTileDistinct distinct values looks like
// a tile; a tile density above kMinTileDensity with at least kMinTiles tiles
// records the whole file as a possible image.
constexpr int32_t kMinTileDistinct = 5, kMaxTileDistinct = 14;
constexpr double kMinTileDensity = 0.1;
constexpr int32_t kMinTiles = 11;
constexpr double kTileDensityConfidence = 0.45;

// A text run starts after kTextRunStart text bytes in a row and is recorded
// from kMinTextRun bytes on, with a preview of up to kPreviewChars characters.
constexpr int32_t kTextRunStart = 16;
constexpr size_t kMinTextRun = 32;
constexpr size_t kPreviewChars = 60;
constexpr double kTextRunConfidence = 0.75;
constexpr double kFinalTextRunConfidence = 0.7;

// Navigation regions: the file is cut into kNavBlocks blocks; records of
// confidence kMinNavConfidence or more mark the blocks they overlap. A block
// with more than kEmptyTenths tenths of zeros is empty, one with more than a
// kTextShareDivisor-th printable is data.
constexpr size_t kNavBlocks = 256;
constexpr double kMinNavConfidence = 0.6;
constexpr size_t kEmptyTenths = 8;
constexpr size_t kTextShareDivisor = 3;

// An MPEG audio frame of kMinFrameBytes to kMaxFrameBytes bytes is plausible.
constexpr size_t kMinFrameBytes = 104;
constexpr size_t kMaxFrameBytes = 2880;

struct MagicSignature {
  const char* type_name;
  uint8_t bytes[8];
  size_t length;
  int32_t res_type;
  double confidence;
};

const MagicSignature kMagicTable[] = {
    {"PNG Image", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, 8, kResImage, 0.98},
    {"JPEG Image", {0xFF, 0xD8, 0xFF}, 3, kResImage, 0.95},
    {"GIF87a Image", {0x47, 0x49, 0x46, 0x38, 0x37, 0x61}, 6, kResImage, 0.97},
    {"GIF89a Image", {0x47, 0x49, 0x46, 0x38, 0x39, 0x61}, 6, kResImage, 0.97},
    {"BMP Image", {0x42, 0x4D}, 2, kResImage, 0.90},
    {"ICO Icon", {0x00, 0x00, 0x01, 0x00}, 4, kResImage, 0.96},
    {"TIFF Image (LE)", {0x49, 0x49, 0x2A, 0x00}, 4, kResImage, 0.95},
    {"TIFF Image (BE)", {0x4D, 0x4D, 0x00, 0x2A}, 4, kResImage, 0.95},
    {"OGG Audio", {0x4F, 0x67, 0x67, 0x53}, 4, kResAudio, 0.97},
    {"FLAC Audio", {0x66, 0x4C, 0x61, 0x43}, 4, kResAudio, 0.97},
    {"MIDI Audio", {0x4D, 0x54, 0x68, 0x64}, 4, kResAudio, 0.97},
    {"WAV Audio", {0x52, 0x49, 0x46, 0x46}, 4, kResAudio, 0.75},
    {"MP3 (sync1)", {0xFF, 0xFB}, 2, kResAudio, 0.60},
    {"MP3 (sync2)", {0xFF, 0xF3}, 2, kResAudio, 0.60},
    {"MP3 (sync3)", {0xFF, 0xF2}, 2, kResAudio, 0.60},
    {"MP3 (sync4)", {0xFF, 0xFA}, 2, kResAudio, 0.60},
    {"MP3 (ID3 tag)", {0x49, 0x44, 0x33}, 3, kResAudio, 0.85},
    {"TrueType Font", {0x00, 0x01, 0x00, 0x00}, 4, kResFont, 0.98},
    {"OpenType Font", {0x4F, 0x54, 0x54, 0x4F}, 4, kResFont, 0.98},
    {"WOFF Font", {0x77, 0x4F, 0x46, 0x46}, 4, kResFont, 0.98},
    {"ZIP Archive", {0x50, 0x4B, 0x03, 0x04}, 4, kResArchive, 0.97},
    {"RAR Archive", {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00}, 7, kResArchive, 0.97},
    {"7-Zip Archive", {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}, 6, kResArchive, 0.97},
    {"PDF Document", {0x25, 0x50, 0x44, 0x46}, 4, kResDocument, 0.97},
};

constexpr uint8_t kInesMagic[4] = {0x4E, 0x45, 0x53, 0x1A};

// True when the bytes at offset equal text (reads stay below length).
bool BytesAt(const uint8_t* data, size_t length, size_t offset, const void* text, size_t n) {
  return offset <= length && n <= length - offset && std::memcmp(data + offset, text, n) == 0;
}

// Number of distinct values among kTileBytes bytes. The caller keeps `seen` and
// `stamp` across blocks, so no table is cleared per block.
int32_t DistinctInBlock(const uint8_t* block, uint32_t (&seen)[256], uint32_t& stamp) {
  ++stamp;
  int32_t distinct = 0;
  for (size_t k = 0; k < kTileBytes; ++k) {
    if (seen[block[k]] != stamp) {
      seen[block[k]] = stamp;
      ++distinct;
    }
  }
  return distinct;
}

bool IsTextByte(uint8_t c) { return c == 9 || c == 10 || c == 13 || (c >= 32 && c <= 126); }
bool IsPrintable(uint8_t c) { return c >= 32 && c <= 126; }

uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t ReadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The last search for one trailer pattern. The hits of a signature row come
// at rising offsets, so a later search can reuse the earlier result instead of
// running to the end of the file again.
struct TrailerSearch {
  size_t from = SIZE_MAX;   // where the remembered search started (SIZE_MAX: none yet)
  size_t found = SIZE_MAX;  // its first match (SIZE_MAX: no match)
};

// First position p >= from where the n pattern bytes lie inside [p, end).
size_t FindTrailer(const uint8_t* data, size_t from, size_t end, const char* pattern, size_t n,
                   TrailerSearch& search) {
  if (search.from <= from && (search.found == SIZE_MAX || search.found >= from)) return search.found;
  search.from = from;
  search.found = SIZE_MAX;
  if (from < end && end - from >= n) {
    const uint8_t* hit = std::search(data + from, data + end, pattern, pattern + n,
                                     [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
    if (hit != data + end) search.found = static_cast<size_t>(hit - data);
  }
  return search.found;
}

struct ImageSearches {
  TrailerSearch png_end;
  TrailerSearch gif_end;
};

int64_t EstimateImageSize(const uint8_t* data, size_t length, size_t o, ImageSearches& searches) {
  if (BytesAt(data, length, o, kMagicTable[0].bytes, 8)) {
    // "IEND" counts only with 8 bytes left from its start (type and checksum).
    if (length >= 8) {
      const size_t p = FindTrailer(data, o + 8, length - 4, "IEND", 4, searches.png_end);
      if (p != SIZE_MAX) return static_cast<int64_t>(p + 8 - o);
    }
    return kPngFallbackSize;
  }
  if (BytesAt(data, length, o, "BM", 2) && o + 6 <= length) {
    const uint32_t size = ReadLe32(data + o + 2);
    if (size != 0 && size < length - o) return size;
  }
  if ((BytesAt(data, length, o, "GIF87a", 6) || BytesAt(data, length, o, "GIF89a", 6)) && o + 7 <= length) {
    const size_t p = FindTrailer(data, o + 6, length, "\x00\x3B", 2, searches.gif_end);
    if (p != SIZE_MAX) return static_cast<int64_t>(p + 2 - o);
  }
  static const uint8_t kIcon[4] = {0x00, 0x00, 0x01, 0x00};
  if (BytesAt(data, length, o, kIcon, 4)) {
    if (o + 6 <= length) return (data[o + 4] | (data[o + 5] << 8)) * kIconEntryBytes + kIconSizeBase;
    return kDefaultResourceSize;
  }
  return kDefaultResourceSize;
}

int64_t EstimateAudioSize(const uint8_t* data, size_t length, size_t o) {
  if (o + 4 <= length) {
    if (BytesAt(data, length, o, "OggS", 4)) return kOggSize;
    if (BytesAt(data, length, o, "fLaC", 4)) return kFlacSize;
    if (BytesAt(data, length, o, "MThd", 4) && o + 14 <= length) {
      const int64_t size = static_cast<int64_t>(ReadBe32(data + o + 4)) + 14;
      return size < kMinMidiSize ? kMidiFallbackSize : size;
    }
  }
  if (BytesAt(data, length, o, "ID3", 3)) return o + 6 <= length ? kId3Size : kDefaultResourceSize;
  return kDefaultResourceSize;
}

// Grows the record array to its next capacity when it is full.
void MakeRoom(InductionContext& context) {
  if (context.resource_count < context.resource_capacity) return;
  context.resource_capacity =
      context.resource_capacity < kMinResourceCapacity ? kMinResourceCapacity : context.resource_capacity * 2;
  context.resources.reserve(context.resource_capacity);
}

void AddRecord(InductionContext& context, const char* type_name, int32_t res_type, size_t offset, int64_t size,
               double confidence, int32_t sample_index) {
  ResourceRecord record;
  SetText(record.type_name, "%s", type_name);
  record.res_type = res_type;
  record.offset = static_cast<uint32_t>(offset);
  record.size = static_cast<int32_t>(size);
  record.confidence = confidence;
  record.sample_index = sample_index;
  context.resources.push_back(record);
  context.resource_count = static_cast<int32_t>(context.resources.size());
}

int32_t ScanSignatures(InductionContext& context, const uint8_t* data, size_t length) {
  const size_t step = length <= kDenseScanLimit ? 1 : kSparseScanStep;
  int32_t magic_count = 0;
  for (const MagicSignature& row : kMagicTable) {
    ImageSearches searches;
    for (size_t o = 0; o + row.length <= length; o += step) {
      if (data[o] != row.bytes[0] || std::memcmp(data + o, row.bytes, row.length) != 0) continue;
      int64_t size = row.res_type == kResImage ? EstimateImageSize(data, length, o, searches)
                                               : EstimateResourceSize(data, length, o, row.res_type);
      if (size <= 0) size = kDefaultResourceSize;
      if (static_cast<uint64_t>(size) > length - o) size = static_cast<int64_t>(length - o);
      const bool frame_sync = row.res_type == kResAudio && row.length == 2 && row.confidence < kFrameSyncConfidence;
      if (frame_sync && !IsMp3FrameSync(data, length, o)) continue;
      if (std::strcmp(row.type_name, "WAV Audio") == 0 && !BytesAt(data, length, o + 8, "WAVE", 4)) continue;
      ++magic_count;
      MakeRoom(context);
      AddRecord(context, row.type_name, row.res_type, o, size, row.confidence, 0);
      SetText(context.resources.back().desc, "Magic: %s @ 0x%zX", row.type_name, o);
      // Jump over most of the resource; its last kRescanTail bytes are scanned again.
      if (size > kRescanTail) o += static_cast<size_t>(size - kRescanTail);
      if (context.resource_count >= kMaxSignatureRecords) return magic_count;
    }
  }
  return magic_count;
}

// Adds a record for the tile bank of every iNES sample that has one; returns
// the number of samples with a tile bank inside their file.
int32_t ScanInesTileBanks(InductionContext& context) {
  int32_t nes_count = 0;
  const int32_t samples = std::min<int32_t>(context.sample_count, static_cast<int32_t>(context.samples.size()));
  for (int32_t i = 0; i < samples; ++i) {
    const RomSample* sample = context.samples[i].get();
    if (sample == nullptr) continue;
    const size_t length = std::min<size_t>(sample->file_size, sample->data.size());
    const uint8_t* data = sample->data.data();
    // A tile bank needs the 16-byte header in front of it, so shorter files
    // have none.
    if (length < kInesHeaderSize || !BytesAt(data, length, 0, kInesMagic, 4)) continue;
    const size_t program = static_cast<size_t>(data[4]) * kProgramBankSize;
    const int32_t banks = data[5];
    const size_t tiles_size = static_cast<size_t>(banks) * kTileBankSize;
    if (tiles_size == 0 || kInesHeaderSize + program + tiles_size > length) continue;
    ++nes_count;

    const size_t bank_start = kInesHeaderSize + program;
    const size_t judged = std::min<size_t>(tiles_size, kJudgedTileBytes);
    int32_t pattern_tiles = 0;
    uint32_t seen[256] = {};
    uint32_t stamp = 0;
    for (size_t t = 0; t + kTileBytes <= judged; t += kTileBytes) {
      if (DistinctInBlock(data + bank_start + t, seen, stamp) >= kMinPatternDistinct) ++pattern_tiles;
    }
    if (static_cast<size_t>(pattern_tiles) > tiles_size / kBytesPerPatternTile) {
      MakeRoom(context);
      AddRecord(context, "Image [2BPP Tile]", kResImage, bank_start, static_cast<int64_t>(tiles_size),
                kTileBankConfidence, i);
      SetText(context.resources.back().desc, "NES CHR: %d tiles (%dx8KB) %d pat | 2BPP BitPlane Tile BIN",
              static_cast<int32_t>(tiles_size / kTileBytes), banks, pattern_tiles);
    }
  }
  return nes_count;
}

double AddTileDensityRecord(InductionContext& context, const uint8_t* data, size_t length) {
  const int32_t tiles = CountTileLikeBlocks(data, length);
  const size_t blocks = length < kTileBytes ? 1 : length / kTileBytes;
  const double density = static_cast<double>(tiles) / static_cast<double>(blocks);
  if (density > kMinTileDensity && tiles >= kMinTiles) {
    MakeRoom(context);
    AddRecord(context, "Image [?BPP]", kResImage, 0, static_cast<int64_t>(length), kTileDensityConfidence, 0);
    SetText(context.resources.back().desc,
            "Tile:%dblk %.1f%% | BPP:1-8,15,16,24,32 | RGB565/555/888/RGBA8888/BGR565/BGR888 | "
            "BitPlane/Linear/Tile/Sprite/RLE/Gray8/Indexed | BIN/LCD/TFT/FONT",
            tiles, density * 100.0);
  }
  return density;
}

void AddTextRunRecord(InductionContext& context, const uint8_t* data, size_t run_start, size_t run_length) {
  char preview[kPreviewChars + 1];
  size_t n = 0;
  for (size_t k = 0; k < std::min<size_t>(kPreviewChars, run_length); ++k) {
    if (IsPrintable(data[run_start + k])) preview[n++] = static_cast<char>(data[run_start + k]);
  }
  preview[n] = '\0';
  AddRecord(context, "ASCII String Data", kResText, run_start, static_cast<int64_t>(run_length), kTextRunConfidence,
            0);
  SetText(context.resources.back().desc, "ASCII@0x%zX: \"%s\"", run_start, preview);
}

void ScanTextRuns(InductionContext& context, const uint8_t* data, size_t length) {
  int32_t recorded = 0;
  int32_t count = 0;
  bool in_run = false;
  size_t run_start = 0;
  for (size_t i = 0; i < length; ++i) {
    if (IsTextByte(data[i])) {
      ++count;
      if (!in_run && count == kTextRunStart) {
        in_run = true;
        run_start = i + 1 - kTextRunStart;
      }
      continue;
    }
    // Every other byte closes the run, recorded or not.
    if (in_run && i - run_start >= kMinTextRun) {
      if (recorded == kMaxTextRunRecords) return;
      MakeRoom(context);
      AddTextRunRecord(context, data, run_start, i - run_start);
      ++recorded;
    }
    in_run = false;
    count = 0;
  }
  // The run that reaches the end of the file is recorded only if the array
  // still has room.
  if (in_run && length - run_start >= kMinTextRun && context.resource_count < context.resource_capacity) {
    AddRecord(context, "ASCII String Data", kResText, run_start, static_cast<int64_t>(length - run_start),
              kFinalTextRunConfidence, 0);
    SetText(context.resources.back().desc, "ASCII@0x%zX (end of file)", run_start);
  }
}

bool IsCleared(const ResourceRecord& record) { return record.offset == 0 && record.size == 0; }

// Collapses records of one type at one offset into the one with the higher
// confidence or the larger size; returns the number of records that absorbed
// a duplicate. The first record of each (offset, type) keeps its place and
// meets the later ones in order; sorting the records by that key and their
// index finds the groups without comparing every pair (text runs can give
// millions of records).
int32_t Deduplicate(InductionContext& context) {
  std::vector<ResourceRecord>& records = context.resources;
  std::vector<std::pair<uint64_t, size_t>> order;
  order.reserve(records.size());
  for (size_t j = 0; j < records.size(); ++j) {
    if (IsCleared(records[j])) continue;
    order.emplace_back((static_cast<uint64_t>(records[j].offset) << 32) | static_cast<uint32_t>(records[j].res_type),
                       j);
  }
  std::sort(order.begin(), order.end());
  int32_t deduped = 0;
  for (size_t a = 0; a < order.size();) {
    size_t b = a + 1;
    ResourceRecord& keeper = records[order[a].second];
    for (; b < order.size() && order[b].first == order[a].first; ++b) {
      ResourceRecord& later = records[order[b].second];
      if (later.confidence > keeper.confidence || later.size > keeper.size) keeper = later;
      later.offset = 0;
      later.size = 0;
      later.confidence = 0.0;
    }
    if (b - a > 1) ++deduped;
    a = b;
  }
  records.erase(std::remove_if(records.begin(), records.end(), IsCleared), records.end());
  context.resource_count = static_cast<int32_t>(records.size());
  return deduped;
}

void BuildNavigationRegions(InductionContext& context, const uint8_t* data, size_t length) {
  const size_t block = std::max<size_t>((length + kNavBlocks - 1) / kNavBlocks, 1);
  size_t header_end = 0;
  size_t program_end = 0;
  if (length >= kInesHeaderSize && BytesAt(data, length, 0, kInesMagic, 4)) {
    header_end = kInesHeaderSize;
    program_end = static_cast<size_t>(data[4]) * kProgramBankSize + kInesHeaderSize;
  }

  int32_t region_kind = -1;
  size_t region_start = 0;
  auto write_region = [&](size_t end) {
    if (context.nav_region_count >= context.nav_capacity) return;
    NavRegion region;
    region.start = static_cast<int32_t>(region_start);
    region.end = static_cast<int32_t>(end);
    region.kind = region_kind;
    context.nav_regions.push_back(region);
    context.nav_region_count = static_cast<int32_t>(context.nav_regions.size());
  };

  // Records overlapping each block, counted by one difference array per
  // group (image/audio/font, other types) instead of a pass over all records
  // per block. Only confident records of at most half the file count.
  const size_t block_total = (length + block - 1) / block;
  std::vector<int64_t> resource_delta(block_total + 1, 0);
  std::vector<int64_t> other_delta(block_total + 1, 0);
  for (const ResourceRecord& record : context.resources) {
    const int64_t start = record.offset;
    const int64_t end = start + record.size;
    if (record.confidence < kMinNavConfidence || record.size > static_cast<int64_t>(length / 2)) continue;
    if (start >= static_cast<int64_t>(length) || end <= 0) continue;
    // Block k overlaps when k * block < end and start < min(k * block + block, length).
    const size_t first = static_cast<size_t>(start) / block;
    const size_t last = std::min(static_cast<size_t>(end - 1) / block, block_total - 1);
    if (first > last) continue;
    std::vector<int64_t>& delta =
        record.res_type == kResImage || record.res_type == kResAudio || record.res_type == kResFont ? resource_delta
                                                                                                  : other_delta;
    ++delta[first];
    --delta[last + 1];
  }

  int64_t resource_running = 0;
  int64_t other_running = 0;
  for (size_t p = 0, k = 0; p < length; p += block, ++k) {
    const size_t q = std::min(p + block, length);
    const size_t n = q - p;
    size_t zeros = 0;
    size_t printable = 0;
    for (size_t i = p; i < q; ++i) {
      if (data[i] == 0) ++zeros;
      if (IsPrintable(data[i])) ++printable;
    }
    resource_running += resource_delta[k];
    other_running += other_delta[k];
    const bool resource_overlap = resource_running > 0;
    const bool other_overlap = other_running > 0;

    int32_t kind;
    if (zeros > kEmptyTenths * n / 10) {
      kind = kRegionEmpty;
    } else if (resource_overlap) {
      kind = kRegionResource;
    } else if (other_overlap) {
      kind = kRegionData;
    } else if (header_end != 0 && p < header_end) {
      kind = kRegionHeader;
    } else if (program_end != 0 && p >= program_end) {
      kind = kRegionResource;
    } else if (printable > n / kTextShareDivisor) {
      kind = kRegionData;
    } else {
      kind = kRegionCode;
    }

    if (kind != region_kind) {
      if (region_kind >= 0) write_region(p);
      region_kind = kind;
      region_start = p;
    }
  }
  if (region_kind >= 0) write_region(length);
}

}  // namespace

bool IsMp3FrameSync(const uint8_t* data, size_t length, size_t offset) {
  static const int32_t kMpeg1Bitrates[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int32_t kMpeg2Bitrates[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static const int32_t kSampleRates[3][3] = {
      {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
  if (offset > length || length - offset < 4 || data[offset] != 0xFF) return false;
  const uint8_t b1 = data[offset + 1];
  const uint8_t b2 = data[offset + 2];
  if ((b1 & 0xE0) != 0xE0 || (b1 & 0x18) == 0x08 || (b1 & 0x06) != 0x02) return false;
  const int32_t bitrate_index = b2 >> 4;
  const int32_t rate_index = (b2 >> 2) & 3;
  if (bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return false;
  const uint8_t version = b1 & 0x18;
  const bool mpeg1 = version == 0x18;
  const int32_t bitrate = mpeg1 ? kMpeg1Bitrates[bitrate_index] : kMpeg2Bitrates[bitrate_index];
  const int32_t sample_rate = kSampleRates[mpeg1 ? 0 : (version == 0x10 ? 1 : 2)][rate_index];
  size_t frame = static_cast<size_t>((mpeg1 ? 144000 : 72000) * bitrate / sample_rate);
  if ((b2 & 0x02) != 0) ++frame;
  if (frame < kMinFrameBytes || frame > kMaxFrameBytes) return false;
  return length - offset >= frame + 2 && data[offset + frame] == 0xFF && data[offset + frame + 1] == b1;
}

int64_t EstimateResourceSize(const uint8_t* data, size_t length, size_t offset, int32_t res_type) {
  switch (res_type) {
    case kResImage: {
      ImageSearches searches;
      return EstimateImageSize(data, length, offset, searches);
    }
    case kResAudio:
      return EstimateAudioSize(data, length, offset);
    case kResFont:
      return kFontSize;
    default:
      return kDefaultResourceSize;
  }
}

int32_t CountTileLikeBlocks(const uint8_t* data, size_t length) {
  if (length < kTileBytes) return 0;
  int32_t count = 0;
  uint32_t seen[256] = {};
  uint32_t stamp = 0;
  for (size_t p = 0; p + kTileBytes <= length; p += kTileBytes) {
    const int32_t distinct = DistinctInBlock(data + p, seen, stamp);
    if (distinct >= kMinTileDistinct && distinct <= kMaxTileDistinct) ++count;
  }
  return count;
}

bool DetectResources(InductionContext& context) {
  context.resources.clear();
  context.resources.reserve(kInitialResourceCapacity);
  context.resource_count = 0;
  context.resource_capacity = kInitialResourceCapacity;
  context.nav_regions.clear();
  context.nav_regions.reserve(kNavCapacity);
  context.nav_region_count = 0;
  context.nav_capacity = kNavCapacity;

  if (context.sample_count <= 0 || context.samples.empty() || context.samples[0] == nullptr) return true;
  const RomSample& first = *context.samples[0];
  const size_t length = std::min<size_t>(first.file_size, first.data.size());
  if (length == 0) return true;
  const uint8_t* data = first.data.data();

  std::printf("  Resource detector: scanning %zu bytes across %d samples\n", length, context.sample_count);
  const int32_t magic_count = ScanSignatures(context, data, length);
  const int32_t nes_count = ScanInesTileBanks(context);
  const double density = AddTileDensityRecord(context, data, length);
  ScanTextRuns(context, data, length);

  const int32_t before = context.resource_count;
  const int32_t deduped = Deduplicate(context);
  const int32_t string_regions = std::max(before - magic_count - nes_count, 0);
  std::printf("  Detected %d resources (deduped %d): %d magic sigs, %d NES CHR, %d string/data regions, %.1f%% tile density\n",
              std::min(context.resource_count, kMaxSignatureRecords), deduped, magic_count, nes_count,
              string_regions, density * 100.0);

  BuildNavigationRegions(context, data, length);
  std::printf("  Navigation regions: %d (green:header, blue:code, yellow:data/text, red:resource, black:empty)\n",
              context.nav_region_count);
  return true;
}
