/*
 * Tests how opcode records get a category from their operands, a base mnemonic from category and
 * operands, and a register family name when enough like records have neighbouring low nibbles. The
 * classification tests build a table in a fresh context, run ClassifyInstructions and read records
 * back, often by table position, so the order of the AddOpcode calls matters.
 */
#include "architecture/instruction_classifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "table_fixture.h"

namespace {

TEST(ClassifyInstructions, CategoriesFromOperands) {
  struct Case {
    std::vector<int32_t> types;
    int32_t category;
    const char* mnemonic;
  };
  const std::vector<Case> cases = {
      {{}, kCatControl, "NOP"},
      {{kOperandRelative}, kCatJump, "JMP"},
      {{kOperandAddress}, kCatJump, "JMP"},
      {{kOperandRegister}, kCatLoadStore, "MOV"},
      {{kOperandImmediate}, kCatLoadStore, "LD"},
      {{kOperandRegister, kOperandAddress}, kCatMemory, "LD"},
      {{kOperandAddress, kOperandRegister}, kCatMemory, "ST"},
      {{kOperandRegisterIndirect, kOperandRegister}, kCatMemory, "MOV"},
      {{kOperandRegister, kOperandImmediate}, kCatDataProcessing, "MOV"},
      {{kOperandAddress, kOperandImmediate}, kCatDataProcessing, "MOV"},
      {{kOperandImmediate, kOperandImmediate, kOperandRegister, kOperandAddress}, kCatMemory, "MOV"},
  };
  auto context = CreateInductionContext();
  uint8_t byte = 0x00;
  for (const Case& c : cases) {
    OpcodeInfo& info = AddOpcode(*context, byte, 1 + static_cast<int32_t>(c.types.size()));
    byte += 0x11;  // distinct low nibbles, no families
    for (int32_t type : c.types) AddOperand(info, type);
  }
  // A single address operand makes an unclassified record a jump, as in the third case, so this
  // record shows that a category set beforehand is kept and only the name is filled in.
  AddOperand(AddOpcode(*context, 0xFF, 3, kCatCall, {0.5}), kOperandAddress, 16);  // already classified

  ASSERT_TRUE(ClassifyInstructions(*context));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(context->opcodes[i].category, cases[i].category);
    EXPECT_STREQ(context->opcodes[i].mnemonic, cases[i].mnemonic);
    EXPECT_DOUBLE_EQ(context->opcodes[i].confidence, 0.5);
  }
  EXPECT_EQ(context->opcodes[cases.size()].category, kCatCall);
  EXPECT_STREQ(context->opcodes[cases.size()].mnemonic, "CALL");
}

TEST(ClassifyInstructions, EmptyTableFails) {
  auto context = CreateInductionContext();
  EXPECT_FALSE(ClassifyInstructions(*context));
}

// The arguments are the category, the operand count and the types of the first two fields. Data
// processing goes by the types even past the count, while memory and load/store names also depend
// on the count.
TEST(BaseMnemonic, StoredTypesOfTheFirstTwoFields) {
  EXPECT_STREQ(BaseMnemonic(kCatDataProcessing, 1, kOperandAddress, 0), "ST");  // unused field reads as register
  EXPECT_STREQ(BaseMnemonic(kCatMemory, 1, kOperandRegister, kOperandAddress), "MOV");  // "LD" needs two operands
  EXPECT_STREQ(BaseMnemonic(kCatMemory, 2, kOperandRegister, kOperandAddress), "LD");
  EXPECT_STREQ(BaseMnemonic(kCatLoadStore, 0, kOperandRegister, 0), "LD");
  EXPECT_STREQ(BaseMnemonic(kCatLoadStore, 1, kOperandRegister, 0), "MOV");
  // Indexed by distance from kCatControl, so the entries must follow the order of the category
  // values, one for each up to kCatUnclassified. The null entry marks a category without a fixed
  // name and is skipped.
  const char* fixed[] = {"NOP", "JMP", "CALL", "Jcc", nullptr, "IO", "STK", "RET", "unk"};
  for (int32_t category = kCatControl; category <= kCatUnclassified; ++category) {
    if (fixed[category - kCatControl]) {
      EXPECT_STREQ(BaseMnemonic(category, 0, 0, 0), fixed[category - kCatControl]);
    }
  }
  EXPECT_STREQ(BaseMnemonic(-1, 0, 0, 0), "unk");
}

// Low nibbles of a set of records with one signature (category 1, length 2,
// one 8-bit register operand) and the mnemonic and confidence they end with.
struct FamilyCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* mnemonic;
  double confidence;
};

// A run of four neighbouring low nibbles makes a family, two runs of three do not; high nibbles
// may differ. In the fourth case the nibbles are 0, 3, 4, 5, 6 and A: the run 3 to 6 qualifies,
// and the name spans the lowest to the highest, R0-R10. Family members gain 0.15 confidence, the
// others stay at 0.5.
TEST(NameMnemonics, RegisterFamilies) {
  const std::vector<FamilyCase> cases = {
      {"0x40 to 0x47", {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47}, "MOV_R0-R7", 0.65},
      {"even nibbles: longest run 1", {0x40, 0x42, 0x44, 0x46, 0x48}, "MOV", 0.5},
      {"three members: nibble set too small", {0x40, 0x41, 0x42}, "MOV", 0.5},
      {"run of 4 among gaps", {0x10, 0x23, 0x34, 0x45, 0x56, 0x6A}, "MOV_R0-R10", 0.65},
      {"run of 3 and 3", {0x10, 0x11, 0x12, 0x14, 0x15, 0x16}, "MOV", 0.5},
      {"two members: no group", {0x40, 0x41}, "MOV", 0.5},
  };
  for (const FamilyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = CreateInductionContext();
    for (uint8_t b : c.bytes) AddOperand(AddOpcode(*context, b, 2, kCatLoadStore, {0.5}), kOperandRegister);
    ASSERT_TRUE(ClassifyInstructions(*context));
    for (int32_t i = 0; i < context->opcodes.size(); ++i) {
      EXPECT_STREQ(context->opcodes[i].mnemonic, c.mnemonic);
      EXPECT_DOUBLE_EQ(context->opcodes[i].confidence, c.confidence);
    }
  }
}

TEST(NameMnemonics, RangeSpansLikeShapedEntriesAndBoostAccumulates) {
  auto context = CreateInductionContext();
  // Nibbles 0 to 3 form the family, and the 0x4C record below stretches its name to R12 while
  // keeping its own name and confidence.
  for (uint8_t b = 0x40; b <= 0x43; ++b) AddOperand(AddOpcode(*context, b, 2, kCatLoadStore, {0.8}), kOperandRegister);
  // Same category, length and operand count, other operand type: widens the range only.
  OpcodeInfo& other = AddOperand(AddOpcode(*context, 0x4C, 2, kCatLoadStore, {0.8}), kOperandImmediate);
  OpcodeInfo& unnamed = AddOpcode(*context, 0x99, 1, kCatUnclassified, {0.8});

  ASSERT_TRUE(ClassifyInstructions(*context));
  EXPECT_STREQ(context->opcodes[0].mnemonic, "MOV_R0-R12");
  EXPECT_DOUBLE_EQ(context->opcodes[0].confidence, 0.8 + 0.15);
  EXPECT_STREQ(other.mnemonic, "LD");
  EXPECT_DOUBLE_EQ(other.confidence, 0.8);
  EXPECT_STREQ(unnamed.mnemonic, "NOP");

  // The first pass left 0.95, so another 0.15 would give 1.1 without the cap.
  ASSERT_TRUE(ClassifyInstructions(*context));  // a second pass raises again, capped at 1.0
  EXPECT_DOUBLE_EQ(context->opcodes[3].confidence, 1.0);
}

TEST(NameMnemonics, SignaturesAfterSixtyFourGroupsHaveNoFamily) {
  for (int32_t groups_before : {63, 64}) {
    SCOPED_TRACE(groups_before);
    auto context = CreateInductionContext();
    // Each filler has its own length and therefore its own signature, taking up one group. After
    // 63 fillers the family gets the 64th group and its name; after 64 it gets none and keeps the
    // plain mnemonic and confidence.
    for (int32_t g = 0; g < groups_before; ++g) AddOpcode(*context, 0x00, 10 + g, kCatControl);
    for (uint8_t b = 0x40; b <= 0x43; ++b) AddOperand(AddOpcode(*context, b, 2, kCatLoadStore, {0.5}), kOperandRegister);
    ASSERT_TRUE(ClassifyInstructions(*context));
    // The fillers occupy the positions before this one, so this is the first of the four family
    // candidates.
    const OpcodeInfo& member = context->opcodes[groups_before];
    EXPECT_STREQ(member.mnemonic, groups_before == 63 ? "MOV_R0-R3" : "MOV");
    EXPECT_DOUBLE_EQ(member.confidence, groups_before == 63 ? 0.65 : 0.5);
  }
}

}  // namespace
