/*
 * Checks the small helpers around the context: category names, the per-byte position index and
 * histogram of a sample, the walk over one byte's positions, and the cutting of formatted text.
 * The samples are filled in by hand, with header bytes outside the payload to show that these
 * never count.
 */
#include "context/context.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

TEST(Context, CategoryNamesFallBackToUnclassified) {
  EXPECT_STREQ(CategoryName(0), "Data Processing");
  EXPECT_STREQ(CategoryName(9), "Subroutine Return");
  // Valid categories end at 9, so 10 and -1 test both sides of the range.
  EXPECT_STREQ(CategoryName(10), "Unclassified");
  EXPECT_STREQ(CategoryName(-1), "Unclassified");
}

TEST(Context, BytePositionIndexListsPayloadOffsets) {
  RomSample sample;
  sample.data = {0xAA, 0xBB, 0x01, 0x02, 0x01};
  sample.payload_offset = 2;
  sample.payload_size = 3;
  BuildBytePositionIndex(sample);
  // The 0x01 bytes sit at file offsets 2 and 4; less the payload offset of 2, they become 0 and 2.
  EXPECT_EQ(sample.byte_positions[0x01], (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(sample.byte_positions[0x02], (std::vector<uint32_t>{1}));
  EXPECT_TRUE(sample.byte_positions[0xAA].empty());
  EXPECT_EQ(sample.byte_counts[0x01], 2u);
  EXPECT_EQ(sample.byte_counts[0xAA], 0u);
}

// The walk must give the same positions, in the same order, whether it reads
// the index or scans the payload; false from f stops it.
TEST(Context, ForEachBytePositionIgnoresWhetherIndexed) {
  RomSample sample;
  sample.data = {0x07, 0x07, 0x01, 0x07, 0x00, 0x01, 0x07, 0x07};
  sample.payload_offset = 1;  // the leading 0x07 is header, never visited
  sample.payload_size = 6;    // and so is the trailing one
  const auto walk = [&sample](uint8_t b, size_t stop_after) {
    std::vector<uint32_t> seen;
    const bool finished = ForEachBytePosition(sample, b, [&](uint32_t pos) {
      seen.push_back(pos);
      return seen.size() < stop_after;
    });
    return std::make_pair(finished, seen);
  };
  // Fills the histogram without building the index, so the first pass of the loop has to scan the
  // payload.
  CountPayloadBytes(sample);
  ASSERT_FALSE(sample.positions_indexed);
  EXPECT_EQ(sample.byte_counts[0x07], 3u);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "scan" : "index");
    EXPECT_EQ(walk(0x07, 10), std::make_pair(true, std::vector<uint32_t>{0, 2, 5}));
    EXPECT_EQ(walk(0x07, 2), std::make_pair(false, std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(walk(0x00, 10), std::make_pair(true, std::vector<uint32_t>{3}));
    EXPECT_EQ(walk(0xAA, 10), std::make_pair(true, std::vector<uint32_t>{}));
    // Switches the second pass to the index, with the same expectations.
    BuildBytePositionIndex(sample);
    ASSERT_TRUE(sample.positions_indexed);
  }
}

TEST(Context, TextFieldsAreCut) {
  char field[8];
  // The full text would be ABCDEFG_R12; seven characters and the terminator fill the field.
  SetText(field, "%s_R%d", "ABCDEFG", 12);
  EXPECT_STREQ(field, "ABCDEFG");
}
