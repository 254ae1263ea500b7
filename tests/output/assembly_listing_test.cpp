#include "output/assembly_listing.h"
#include "../support/opcode_builder.h"
#include "../support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A named record; operands are (type, width, name).
void AddNamedOpcode(InductionContext& c, uint8_t byte, const char* mnemonic, int length, int category,
                    double confidence, std::initializer_list<Operand> operands = {}) {
  OpcodeInfo info = MakeOpcode(byte, length, category, {.confidence = confidence});
  for (Operand operand : operands) AddOperand(info, operand);
  AddOpcode(c, SetMnemonic(info, mnemonic));
}

// A small instruction set covering each operand form and stop condition.
std::unique_ptr<InductionContext> HandBuiltTable() {
  auto c = CreateInductionContext();
  AddNamedOpcode(*c, 0xEA, "NOP", 1, 2, 0.9);
  AddNamedOpcode(*c, 0xA9, "LDI", 2, 1, 0.5, {{1, 8, 0, "imm8"}});
  AddNamedOpcode(*c, 0x42, "BIG", 5, 0, 0.333, {{0, 8, 0, "R1"}, {1, 16, 0, "imm16"}});
  AddNamedOpcode(*c, 0x20, "CALL", 3, 4, 0.75, {{2, 16, 0, "addr16"}});
  AddNamedOpcode(*c, 0x4C, "JMP", 3, 3, 0.75, {{2, 16, 0, "addr16"}});
  AddNamedOpcode(*c, 0x60, "RET", 1, 9, 1.0);
  AddNamedOpcode(*c, 0x8D, "STW", 2, 6, 0.5, {{2, 16, 0, "addr16"}});
  AddNamedOpcode(*c, 0xA2, "LDW", 2, 1, 0.5, {{1, 16, 0, "imm16"}});
  AddNamedOpcode(*c, 0x85, "STZ", 1, 6, 0.5, {{2, 8, 0, "zp"}, {1, 12, 0, "odd"}});
  AddNamedOpcode(*c, 0xEA, "NOP2", 2, 0, 0.1);  // a later record of the same byte is never used
  return c;
}

std::string Trace(const InductionContext& c, const std::vector<uint8_t>& payload, int64_t start) {
  std::vector<uint8_t> visited(payload.size(), 0);
  std::FILE* out = std::tmpfile();
  TraceListing(c, payload.data(), static_cast<int64_t>(payload.size()), start, static_cast<int64_t>(payload.size()),
               visited.data(), out);
  std::string text(static_cast<size_t>(std::ftell(out)), '\0');
  std::rewind(out);
  const size_t read = std::fread(text.data(), 1, text.size(), out);
  text.resize(read);
  std::fclose(out);
  return text;
}

TEST(AssemblyListing, TraceLinesPadOperandsAndStops) {
  auto c = HandBuiltTable();
  struct Case {
    std::vector<uint8_t> payload;
    int64_t start;
    std::string expected;
  } cases[] = {
      // Padding up to four bytes; five bytes push the mnemonic right; calls
      // fall through; a return ends the trace.
      {{0xFF, 0xA9, 0x05, 0x42, 0x07, 0x34, 0x12, 0x99, 0x20, 0x00, 0x80, 0xEA, 0x60, 0xEA},
       1,
       "0x0001:  A9 05         LDI          #0x05  ; 50%\n"
       "0x0003:  42 07 34 12 99   BIG          R1, 0x3407  ; 33%\n"
       "0x0008:  20 00 80      CALL         $8000  ; 75%\n"
       "0x000B:  EA            NOP           ; 90%\n"
       "0x000C:  60            RET           ; 100%\n"},
      // An unknown byte gives one DB line and ends the trace.
      {{0xEA, 0x77, 0xEA}, 0, "0x0000:  EA            NOP           ; 90%\n0x0001:  77            DB         0x77\n"},
      // An instruction running past the payload is shown as a DB line.
      {{0x20, 0x00}, 0, "0x0000:  20            DB         0x20\n"},
      // A 16-bit operand whose high byte lies past the payload is not read.
      {{0x8D, 0x33}, 0, "0x0000:  8D 33         STW          $??  ; 50%\n"},
      {{0xA2, 0x33}, 0, "0x0000:  A2 33         LDW          0x??  ; 50%\n"},
      {{0xA2, 0x33, 0x44}, 0, "0x0000:  A2 33         LDW          0x4433  ; 50%\n0x0002:  44            DB         0x44\n"},
      // An 8-bit operand byte past the payload reads as 0; other widths print nothing.
      {{0x85}, 0, "0x0000:  85            STZ          [$00],  ; 50%\n"},
      // A jump ends the trace; a negative start lists nothing.
      {{0x4C, 0x34, 0x12, 0xEA}, 0, "0x0000:  4C 34 12      JMP          $1234  ; 75%\n"},
      {{0xEA}, -1, ""},
  };
  for (const Case& t : cases) EXPECT_EQ(Trace(*c, t.payload, t.start), t.expected);
}

TEST(AssemblyListing, TraceStopsAfter128Instructions) {
  auto c = HandBuiltTable();
  const std::string text = Trace(*c, std::vector<uint8_t>(300, 0xEA), 0);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 128);
  EXPECT_NE(text.find("0x007F:  EA"), std::string::npos);
  EXPECT_EQ(text.find("0x0080:"), std::string::npos);
}

// A negative length would walk backwards: the trace stops before the payload
// (no bytes shown, the padding grows with the shortfall).
TEST(AssemblyListing, NegativeLengthDoesNotReadBeforePayload) {
  auto c = CreateInductionContext();
  AddNamedOpcode(*c, 0x01, "BACK", -2, 0, 0.5);
  const std::string text = Trace(*c, {0x01, 0x01, 0x01}, 2);
  EXPECT_EQ(text, "0x0002:" + std::string(22, ' ') + "BACK          ; 50%\n0x0000:" + std::string(22, ' ') + "BACK          ; 50%\n");
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AssemblyListing, WholeFileWithEntriesRegionsAndDataRuns) {
  auto c = HandBuiltTable();
  c->is_fixed_length = false;
  c->min_instr_len = 1;
  c->max_instr_len = 5;
  c->reg_count = 2;
  c->reg_width = 8;
  SetText(c->reg_names[0].name, "A");
  SetText(c->reg_names[1].name, "X");
  c->special_reg_count = 1;
  SetText(c->special_reg_names[0], "PC");
  c->addr_mode_count = 1;
  SetText(c->addr_mode_names[0], "Immediate");
  SetText(c->addr_mode_syntax[0], "#imm8");
  c->overall_confidence = 0.6543;

  auto sample = std::make_unique<RomSample>();
  // 2 bytes of header, then the payload.
  sample->data = {0x4E, 0x45,                                                   // header
                  0xFF, 0xFF, 0xA9, 0x05, 0xEA, 0x60,                           // 0x00: data, LDI, NOP, RET
                  0x77, 0x00,                                                   // 0x06: unknown byte
                  0x4C, 0x02, 0x00, 0x00, 0x00, 0x00, 0xEA, 0x60, 0x00, 0x00};  // 0x08: JMP, data
  sample->payload_offset = 2;
  sample->payload_size = sample->data.size() - 2;
  sample->file_size = sample->data.size();
  sample->entry_count = 1;
  sample->entry_points[0] = 2;
  sample->block_map = {1, 1, 0, 1};
  sample->block_count = 4;
  c->samples.push_back(std::move(sample));
  c->sample_count = 1;
  // Repeats, 0 and starts past the payload add no trace; a start inside an
  // already listed stretch adds a header only if it was not visited.
  const uint32_t starts[] = {2, 0, 6, 6, 200, 8, 5, 14, 15};
  c->function_count = 9;
  for (int i = 0; i < 9; ++i) c->func_start[i] = starts[i];

  const fs::path dir = ScratchDir("asm");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(GenerateAssembly(*c, dir.string()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  Assembly: " + dir.string() + "/output.asm\n");
  const std::string expected =
      "; ========================================\n"
      "; Ostrix ISA Induction Engine - Assembly Output\n"
      "; Encoding: Variable-length, 1~5 bytes\n"
      "; Opcodes: 10, Registers: 2x8-bit\n"
      "; Confidence: 65.4%\n"
      "; ========================================\n\n"
      "; ---- Register File ----\n"
      ";   A (8-bit)\n"
      ";   X (8-bit)\n"
      ";   PC (Special)\n\n"
      "; ---- Addressing Modes ----\n"
      ";   Immediate : #imm8\n\n"
      "; ---- Instruction Table ----\n"
      "; Opcode   Mnemonic         Len    Ops    Operands             Category     Conf  \n"
      "; ------   --------         ---    ---    ---------            --------     ----  \n"
      "; 0xEA    NOP              1      0      --                   CTRL         90%\n"
      "; 0xA9    LDI              2      1      imm8                 UNARY        50%\n"
      "; 0x42    BIG              5      2      R1, imm16            ALU          33%\n"
      "; 0x20    CALL             3      1      addr16               CALL         75%\n"
      "; 0x4C    JMP              3      1      addr16               JMP          75%\n"
      "; 0x60    RET              1      0      --                   RET          100%\n"
      "; 0x8D    STW              2      1      addr16               MEM          50%\n"
      "; 0xA2    LDW              2      1      imm16                UNARY        50%\n"
      "; 0x85    STZ              1      2      zp, odd              MEM          50%\n"
      "; 0xEA    NOP2             2      0      --                   ALU          10%\n"
      "\n; ---- Code/Data Regions from Multi-Scale Analysis ----\n"
      ";   [0x0000-0x0008] CODE\n"
      ";   [0x0008-0x000C] DATA\n"
      ";   [0x000C-0x0010] CODE\n"
      "\n; ---- Recursive Descent Disassembly (Sample 0) ----\n"
      "0x0002:  A9 05         LDI          #0x05  ; 50%\n"
      "0x0004:  EA            NOP           ; 90%\n"
      "0x0005:  60            RET           ; 100%\n"
      "; --- entry 0x0006 ---\n"
      "0x0006:  77            DB         0x77\n"
      "; --- entry 0x0008 ---\n"
      "0x0008:  4C 02 00      JMP          $0002  ; 75%\n"
      "; --- entry 0x000E ---\n"
      "0x000E:  EA            NOP           ; 90%\n"
      "0x000F:  60            RET           ; 100%\n"
      "0x0000:  2 DATA bytes (0x0000-0x0001)\n"
      "0x0003:  1 DATA bytes (0x0003-0x0003)\n"
      "0x0007:  1 DATA bytes (0x0007-0x0007)\n"
      "0x0009:  5 DATA bytes (0x0009-0x000D)\n"
      "0x0010:  2 DATA bytes (0x0010-0x0011)\n";
  EXPECT_EQ(ReadFile(dir / "output.asm"), expected);
}

// The last region is cut at the payload when blocks are wider than the
// payload; a listing in which nothing is traced is one data run.
TEST(AssemblyListing, RegionsCutAtPayloadAndAllDataPayload) {
  auto c = CreateInductionContext();
  auto sample = std::make_unique<RomSample>();
  sample->data = {0x11, 0x22, 0x33};
  sample->payload_size = 3;
  sample->block_map = {0, 0, 0, 5, 5};
  sample->block_count = 5;
  c->samples.push_back(std::move(sample));
  c->sample_count = 1;
  const fs::path dir = ScratchDir("asm");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(GenerateAssembly(*c, dir.string()));
  testing::internal::GetCapturedStdout();
  const std::string text = ReadFile(dir / "output.asm");
  EXPECT_NE(text.find(";   [0x0000-0x0003] DATA\n;   [0x0003-0x0003] CODE\n"), std::string::npos) << text;
  EXPECT_NE(text.find("(Sample 0) ----\n0x0000:  11            DB         0x11\n"
                      "0x0001:  2 DATA bytes (0x0001-0x0002)\n"),
            std::string::npos)
      << text;
}

}  // namespace
