#include "context/context.h"

#include <gtest/gtest.h>

TEST(Context, CategoryNamesFallBackToUnclassified) {
  EXPECT_STREQ(CategoryName(0), "Data Processing");
  EXPECT_STREQ(CategoryName(9), "Subroutine Return");
  EXPECT_STREQ(CategoryName(10), "Unclassified");
  EXPECT_STREQ(CategoryName(-1), "Unclassified");
}

TEST(Context, BytePositionIndexListsPayloadOffsets) {
  RomSample sample;
  sample.data = {0xAA, 0xBB, 0x01, 0x02, 0x01};
  sample.payload_offset = 2;
  sample.payload_size = 3;
  BuildBytePositionIndex(sample);
  EXPECT_EQ(sample.byte_positions[0x01], (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(sample.byte_positions[0x02], (std::vector<uint32_t>{1}));
  EXPECT_TRUE(sample.byte_positions[0xAA].empty());
}

TEST(Context, TextFieldsAreCut) {
  char field[8];
  SetText(field, "%s_R%d", "ABCDEFG", 12);
  EXPECT_STREQ(field, "ABCDEFG");
}
