#include "context/opcode_table.h"

#include <gtest/gtest.h>

#include "../support/opcode_builder.h"

namespace {

// The lookup every decoder uses: ForByte(b) is the first entry, in table
// order, whose pattern has at least one byte and starts with b.
TEST(OpcodeTable, ForByteIsTheFirstEntryWithAPatternStartingWithTheByte) {
  OpcodeTable table;
  OpcodeInfo& first = table.Add(MakeOpcode(0x20, 3, kCatCall));
  table.Add(MakeOpcode(0x20, 2, kCatJump));  // same first byte, later: never found
  OpcodeInfo no_pattern = MakeOpcode(0x4C, 3, kCatJump);
  no_pattern.opcode_byte_count = 0;
  table.Add(no_pattern);
  OpcodeInfo two_bytes = MakeOpcode(0x6C, 3, kCatJump);
  two_bytes.opcode_bytes[1] = 0x01;
  two_bytes.opcode_byte_count = 2;
  OpcodeInfo& prefixed = table.Add(two_bytes);

  ASSERT_EQ(table.size(), 4);
  EXPECT_EQ(&first, &table[0]);  // Add returns the stored entry, not the argument
  EXPECT_EQ(table.ForByte(0x20), &table[0]);
  EXPECT_EQ(table.ForByte(0x4C), nullptr);
  EXPECT_EQ(table.ForByte(0x6C), &prefixed);
  EXPECT_EQ(table.ForByte(0x01), nullptr);  // only the first pattern byte counts
  const OpcodeTable& read_only = table;
  EXPECT_EQ(read_only.ForByte(0x20), &table[0]);
}

// A pass that rewrites patterns calls Reindex; the lookup then follows the
// new patterns, still first entry first.
TEST(OpcodeTable, ReindexFollowsChangedPatterns) {
  OpcodeTable table;
  table.Add(MakeOpcode(0x20));
  table.Add(MakeOpcode(0x20));
  OpcodeInfo no_pattern = MakeOpcode(0x4C);
  no_pattern.opcode_byte_count = 0;
  table.Add(no_pattern);
  table.Add(MakeOpcode(0x60));

  table[0].opcode_bytes[0] = 0x30;  // the first 0x20 entry moves away
  table[2].opcode_byte_count = 1;   // gains its pattern byte
  table[3].opcode_byte_count = 0;   // loses it
  table.Reindex();
  EXPECT_EQ(table.ForByte(0x30), &table[0]);
  EXPECT_EQ(table.ForByte(0x20), &table[1]);
  EXPECT_EQ(table.ForByte(0x4C), &table[2]);
  EXPECT_EQ(table.ForByte(0x60), nullptr);

  table[1].opcode_bytes[0] = 0x30;  // now two entries start with 0x30
  table.Reindex();
  EXPECT_EQ(table.ForByte(0x30), &table[0]);
  EXPECT_EQ(table.ForByte(0x20), nullptr);
}

TEST(OpcodeTable, ClearEmptiesTheTableAndTheLookup) {
  OpcodeTable table;
  for (int b = 0; b < 256; ++b) table.Add(MakeOpcode(static_cast<uint8_t>(b)));
  table.Clear();
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.size(), 0);
  EXPECT_EQ(table.begin(), table.end());
  for (int b = 0; b < 256; ++b) EXPECT_EQ(table.ForByte(static_cast<uint8_t>(b)), nullptr) << b;

  table.Add(MakeOpcode(0x42));  // indexes from the start again
  EXPECT_EQ(table.ForByte(0x42), &table[0]);
}

// Fixtures and passes keep references to entries while the table is built;
// they stay valid up to one entry per byte value.
TEST(OpcodeTable, ReferencesSurviveAddUpToOneEntryPerByte) {
  auto context = CreateInductionContext();
  OpcodeInfo& first = AddOpcode(*context, 0x00);
  for (int b = 1; b < 256; ++b) AddOpcode(*context, static_cast<uint8_t>(b));
  ASSERT_EQ(context->opcodes.size(), 256);
  EXPECT_EQ(&first, &context->opcodes[0]);
  EXPECT_EQ(context->opcodes.ForByte(0x00), &first);
  EXPECT_EQ(context->opcodes.ForByte(0xFF), &context->opcodes[255]);
}

}  // namespace
