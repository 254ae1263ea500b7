/*
 * Checks how InferRegisterFile derives the register count, the register width and the special
 * register names from the opcode records and samples of a context. Each test builds a fresh
 * context by hand, runs the inference once and reads the results back from that same context. A
 * rules table covers thresholds and boundaries; the later tests cover input that must not count
 * and values left by an earlier run.
 */
#include "architecture/register_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "table_fixture.h"

namespace {

// Type 0 is a register field in the table rows, where n bits stand for 2^n registers: 3 bits give
// 8 and 5 bits give 32.
struct Field {
  int32_t type;
  int32_t width;
};

struct RegisterCase {
  const char* name;
  std::vector<std::vector<Field>> opcodes;  // operand fields of each record
  std::vector<int32_t> categories;          // extra records without operands
  // One large sample is enough, even after a small one: {4095, 100} stays at 8 bits, {100, 4096}
  // reaches 16.
  std::vector<uint64_t> payload_sizes;
  int32_t count;
  int32_t width;
  std::string specials;  // names joined by blanks
};

TEST(RegisterFile, RulesTable) {
  // Register fields of 1 and 6 bits fall outside the accepted 2 to 5, so the count stays at 8. In
  // the ninth-width row, widths 8 to 15 come first; counting the 2 would give 4 registers.
  const std::vector<RegisterCase> cases = {
      {"no register fields", {{{1, 8}}}, {}, {}, 8, 8, "PC"},
      {"widths 3 and 4: smaller count wins", {{{0, 4}}, {{0, 3}}}, {}, {}, 8, 8, "PC"},
      {"width 2 gives 4", {{{0, 3}, {0, 2}}}, {}, {}, 4, 8, "PC"},
      {"width 5 gives 32", {{{0, 5}}}, {}, {}, 32, 8, "PC"},
      {"1 bit is too few", {{{0, 1}}}, {}, {}, 8, 8, "PC"},
      {"6 bits are too many", {{{0, 6}}}, {}, {}, 8, 8, "PC"},
      {"a 9th distinct width is ignored",
       {{{0, 8}}, {{0, 9}}, {{0, 10}}, {{0, 11}}, {{0, 12}}, {{0, 13}}, {{0, 14}}, {{0, 15}}, {{0, 2}}}, {}, {}, 8, 8, "PC"},
      {"small samples keep 8-bit registers", {{{1, 8}}}, {}, {4095, 100}, 8, 8, "PC"},
      {"one sample of 4096 bytes gives 16 bits", {{{2, 8}}}, {}, {100, 4096}, 8, 16, "PC"},
      {"a 64 KB sample gives a 32-bit address but 16-bit registers", {{{1, 8}}}, {}, {65536}, 8, 16, "PC"},
      {"widest value field 24 bits", {{{1, 24}}, {{2, 16}}}, {}, {}, 8, 16, "PC"},
      {"widest value field 32 bits", {{{2, 32}}}, {}, {}, 8, 32, "PC"},
      {"register fields do not widen registers", {{{0, 16}, {1, 8}}}, {}, {}, 8, 8, "PC"},
      {"calls imply a stack pointer", {}, {4}, {}, 8, 8, "PC SP"},
      {"returns imply a stack pointer", {}, {9}, {}, 8, 8, "PC SP"},
      {"branches imply flags", {}, {5, 3}, {}, 8, 8, "PC FLAGS"},
      {"stack operations and branches", {}, {5, 8}, {}, 8, 8, "PC SP FLAGS"},
  };
  for (const RegisterCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = CreateInductionContext();
    uint8_t byte = 0;
    for (const auto& fields : c.opcodes) {
      OpcodeInfo& info = AddOpcode(*context, byte++, 2, 0);
      for (const Field& f : fields) AddOperand(info, f.type, f.width);
    }
    // The byte runs on from the operand records, so no two records of a case share a first byte.
    for (int32_t category : c.categories) AddOpcode(*context, byte++, 1, category);
    for (uint64_t size : c.payload_sizes) AddSample(*context, std::vector<uint8_t>(size, 0xEA));

    ASSERT_TRUE(InferRegisterFile(*context));
    EXPECT_EQ(context->reg_count, c.count);
    EXPECT_EQ(context->reg_width, c.width);
    std::string specials;
    for (int32_t i = 0; i < context->special_reg_count; ++i) {
      specials += (i ? " " : "") + std::string(context->special_reg_names[i]);
    }
    EXPECT_EQ(specials, c.specials);
  }
}

TEST(RegisterFile, OnlyTheFirstOperandCountFieldsCount) {
  auto context = CreateInductionContext();
  OpcodeInfo& info = AddOpcode(*context, 0x10, 3, 0);
  AddOperand(info, kOperandImmediate, 8);
  info.operands[1].type = kOperandRegister;  // stale field beyond operand_count
  info.operands[1].bit_width = 2;
  info.operands[2].type = kOperandAddress;
  info.operands[2].bit_width = 32;
  ASSERT_TRUE(InferRegisterFile(*context));
  // Counting the stale 2-bit register field would give 4 registers.
  EXPECT_EQ(context->reg_count, 8);
  EXPECT_EQ(context->reg_width, 8);
}

TEST(RegisterFile, OnlyTheFirstTwentySamplesSetTheAddressWidth) {
  auto context = CreateInductionContext();
  for (int i = 0; i < 20; ++i) AddSample(*context, std::vector<uint8_t>(16, 0));
  // Sample 21 is above the 4096 bytes that raise the width to 16, so a result of 8 shows it was
  // left out.
  AddSample(*context, std::vector<uint8_t>(8192, 0));
  ASSERT_TRUE(InferRegisterFile(*context));
  EXPECT_EQ(context->reg_width, 8);
}

TEST(RegisterFile, OverwritesNamesOfAnEarlierRun) {
  auto context = CreateInductionContext();
  AddOperand(AddOpcode(*context, 0x10, 2, 0), kOperandRegister, 2);
  SetText(context->reg_names[10].name, "STALE");
  SetText(context->special_reg_names[2], "FLAGS");
  context->special_reg_count = 3;
  ASSERT_TRUE(InferRegisterFile(*context));
  ASSERT_EQ(context->reg_count, 4);
  EXPECT_STREQ(context->reg_names[0].name, "R0");
  EXPECT_STREQ(context->reg_names[3].name, "R3");
  // Index 4 is the first slot past the new count; it and the stale slot 10 must both read as
  // empty.
  EXPECT_STREQ(context->reg_names[4].name, "");
  EXPECT_STREQ(context->reg_names[10].name, "");
  EXPECT_EQ(context->special_reg_count, 1);
  EXPECT_STREQ(context->special_reg_names[2], "");
}

}  // namespace
