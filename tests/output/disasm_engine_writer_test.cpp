#include "output/disasm_engine_writer.h"
#include "../support/opcode_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "output/embedded_assets.h"
#include "../support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// The capacity includes the terminator, and the cases pin where output stops or a byte is dropped.
// With capacity 5, ab\"cd gives two plain bytes, a two-byte escape and the terminator, which is
// exactly full; with 4 the escape no longer fits and the text ends at ab.
TEST(EscapePyString, EscapesAndCapacity) {
  struct Case {
    std::string text;
    // Must not exceed 64, the size of the buffer the loop passes in.
    size_t capacity;
    std::string expected;
  } cases[] = {
      {"a\"b\\c\nd\re\tf", 64, "a\\\"b\\\\c\\nd\\re\\tf"},
      {std::string("x\x01y\x1f\x7f\xc3\xa9", 7), 64, "x\\x01y\\x1F\x7f\xc3\xa9"},
      {std::string("\0z", 2), 64, ""},  // the text ends at its terminator
      {"abcdef", 4, "ab"},              // a byte is copied while 3 bytes remain
      {"ab\"cd", 5, "ab\\\""},          // a two-byte escape fits exactly
      {"ab\"cd", 4, "ab"},
      {"ab\x02z", 6, "abz"},            // a control byte needs 5 bytes: dropped
      {"ab\x02z", 7, "ab\\x02"},
  };
  for (const Case& t : cases) {
    char out[64];
    // Filling the buffer with a visible character makes a missing terminator show up, because the
    // string built from out would then run on into the # characters.
    std::fill(out, out + sizeof out, '#');
    // Cuts the text at its first zero byte. Without one, find gives npos and substr keeps the
    // whole text.
    EscapePyString(out, t.capacity, std::string_view(t.text).substr(0, t.text.find('\0')));
    EXPECT_EQ(std::string(out), t.expected) << t.text << " / " << t.capacity;
  }
}

// Binary mode keeps line endings as written, so the comparisons are byte-exact. A file that can't
// be opened reads as an empty string, which then fails the caller's comparison.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a Python snippet with the file as sys.argv[1]; returns what it prints.
std::string RunPython(const std::string& code, const fs::path& file) {
  // The snippet sits inside single quotes for the shell, so neither it nor the path may contain
  // one. Joining stderr to the output puts a Python traceback into the compared text, where it
  // explains the failure.
  const std::string command = "python3 -c '" + code + "' '" + file.string() + "' 2>&1";
  std::string output;
  // If the pipe can't be opened the result stays empty, which no caller expects.
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
  }
  return output;
}

// Runs the writer and checks its one console line along the way. EXPECT is used because the ASSERT
// macros return without a value and can't be used in a function that returns a path.
fs::path Generate(const InductionContext& c, const std::string& name) {
  const fs::path dir = ScratchDir("disasm_" + name);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(GenerateDisasmEngine(c, dir.string()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  Disasm engine (GUI): " + dir.string() + "/disasm_engine.py\n");
  return dir / "disasm_engine.py";
}

// Returns the stored record, so a caller can go on to fill in operands. SmallContext finishes with
// that reference before it adds the next opcode.
OpcodeInfo& AddNamedOpcode(InductionContext& c, uint8_t byte, const char* mnemonic, int length, int category,
                           double confidence) {
  OpcodeInfo info = MakeOpcode(byte, length, category, {.confidence = confidence});
  return AddOpcode(c, SetMnemonic(info, mnemonic));
}

// Keeps resource_count equal to the vector's size. The texts go through "%s" so that a percent
// sign in them is not taken as a format.
void AddResource(InductionContext& c, const char* type, int res_type, uint32_t offset, int size, double confidence,
                 const char* desc) {
  ResourceRecord r;
  SetText(r.type_name, "%s", type);
  r.res_type = res_type;
  r.offset = offset;
  r.size = size;
  r.confidence = confidence;
  SetText(r.desc, "%s", desc);
  c.resources.push_back(r);
  c.resource_count = static_cast<int32_t>(c.resources.size());
}

// Each entry is chosen to reach a particular branch of the writer; DataTables holds the matching
// output.
std::unique_ptr<InductionContext> SmallContext() {
  auto c = CreateInductionContext();
  AddNamedOpcode(*c, 0x00, "NOP", 1, 2, 0.9);
  // Confidence is printed with two decimals, and 0.845 comes out as 0.84 because the nearest
  // double lies just below it.
  OpcodeInfo& jcc = AddNamedOpcode(*c, 0x10, "Jcc", 2, 5, 0.845);
  jcc.operand_count = 2;
  // The second number is the offset and the third the width, which the next operand shows: 0 and
  // 16 are written as width 16, offset 0. Its type 7 has no name and becomes "unknown".
  jcc.operands[0] = {5, 8, 8, 0.5, "rel8"};
  jcc.operands[1] = {7, 0, 16, 0.5, "odd"};
  // Category 7 has no name in the writer and becomes "UNKNOWN".
  AddNamedOpcode(*c, 0x00, "IO", 1, 7, 0.1);  // same byte again: both are written
  c->reg_count = 2;
  c->reg_width = 8;
  SetText(c->reg_names[0].name, "A");
  SetText(c->reg_names[1].name, "X");
  c->addr_mode_count = 1;
  SetText(c->addr_mode_names[0], "Relative");
  SetText(c->addr_mode_syntax[0], "rel8");
  c->min_instr_len = 1;
  c->max_instr_len = 2;
  c->overall_confidence = 0.65;
  // Of these five, three are written. The all-zero entry is skipped, and so is the second 0x10,
  // although its end differs from the first one's. The entry from 0x20 to 0x10 ends before it
  // starts, so its size is written as 0 instead of a negative number.
  const uint32_t starts[] = {0x10, 0, 0x10, 0x20, 0x30};
  const uint32_t ends[] = {0x18, 0, 0x40, 0x10, 0x40};
  c->function_count = 5;
  for (int i = 0; i < 5; ++i) {
    c->func_start[i] = starts[i];
    c->func_end[i] = ends[i];
    SetText(c->func_name[i], "sub_%04X", starts[i]);
  }
  c->data_ref_strings = 1;
  c->data_ref_apu = 2;
  c->data_ref_pattern = 3;
  c->data_ref_total = 6;
  // 0.849 prints as 0.85 but is still below the limit for RESOURCE_DATA_INTERVALS, so the
  // comparison must use the unrounded value. WAV at exactly 0.85 gets in as (100, 150), and EMPTY
  // is left out despite its 0.9 because it has no bytes.
  AddResource(*c, "PNG \"img\"", 1, 16, 32, 0.849, "say \"hi\"\\ \x01\x7f\n end");
  AddResource(*c, "WAV", 2, 100, 50, 0.85, "ok");
  AddResource(*c, "EMPTY", 3, 5, 0, 0.9, "");
  // Kind 9 lies outside the table of kinds 0 to 5 and takes the colour of kind 0.
  c->nav_regions = {{0, 16, 0}, {16, 48, 3}, {48, 64, 9}};
  c->nav_region_count = 3;
  auto sample = std::make_unique<RomSample>();
  sample->data = {1, 2, 3};
  sample->payload_size = 3;
  // Equal neighbours merge into runs with an exclusive end: block 0, blocks 1 to 3 and block 4
  // become [0, 1, 1], [1, 4, 0] and [4, 5, 1].
  sample->block_map = {1, 0, 0, 0, 1};
  sample->block_count = 5;
  c->samples.push_back(std::move(sample));
  c->sample_count = 1;
  return c;
}

TEST(DisasmEngineWriter, DataTables) {
  auto c = SmallContext();
  const std::string text = ReadFile(Generate(*c, "tables"));
  // The head asset opens the program, the tables follow it.
  const std::string head(EmbeddedAsset("head.py"));
  // An empty head would make the prefix comparison below pass for any text.
  ASSERT_FALSE(head.empty());
  ASSERT_EQ(head.find('\r'), std::string::npos);
  ASSERT_EQ(text.compare(0, head.size(), head), 0);
  const std::string expected =
      "OPCODE_TABLE = {\n"
      "    0x00: {\n"
      "        \"mnemonic\": \"NOP\",\n"
      "        \"length\": 1,\n"
      "        \"category\": \"NOOP\",\n"
      "        \"operands\": [],\n"
      "        \"confidence\": 0.90\n"
      "    },\n"
      "    0x10: {\n"
      "        \"mnemonic\": \"Jcc\",\n"
      "        \"length\": 2,\n"
      "        \"category\": \"Jcc\",\n"
      "        \"operands\": [{\"type\": \"pc_rel\", \"width\": 8, \"offset\": 8}, "
      "{\"type\": \"unknown\", \"width\": 16, \"offset\": 0}],\n"
      "        \"confidence\": 0.84\n"
      "    },\n"
      "    0x00: {\n"
      "        \"mnemonic\": \"IO\",\n"
      "        \"length\": 1,\n"
      "        \"category\": \"UNKNOWN\",\n"
      "        \"operands\": [],\n"
      "        \"confidence\": 0.10\n"
      "    },\n"
      "}\n\n"
      "REGISTERS = [\n"
      "    {\"name\": \"A\", \"width\": 8, \"index\": 0},\n"
      "    {\"name\": \"X\", \"width\": 8, \"index\": 1},\n"
      "]\n\n"
      "RESOURCE_DATA_INTERVALS = [\n"
      "    (100, 150),\n"
      "]\n\n"
      "SPECIAL_REGS = []\n\n"
      "ADDR_MODES = [\n"
      "    {\"name\": \"Relative\", \"syntax\": \"rel8\"},\n"
      "]\n\n"
      "ISA_INFO = {\n"
      "    \"encoding\": \"variable\",\n"
      "    \"min_length\": 1,\n"
      "    \"max_length\": 2,\n"
      "    \"reg_count\": 2,\n"
      "    \"reg_width\": 8,\n"
      "    \"addr_mode_count\": 1,\n"
      "    \"opcode_count\": 3,\n"
      "    \"confidence\": 0.6500,\n"
      "}\n\n"
      "FUNCTIONS = [\n"
      "    {\"name\": \"sub_0010\", \"addr\": 16, \"end_addr\": 24, \"size\": 8},\n"
      "    {\"name\": \"sub_0020\", \"addr\": 32, \"end_addr\": 16, \"size\": 0},\n"
      "    {\"name\": \"sub_0030\", \"addr\": 48, \"end_addr\": 64, \"size\": 16},\n"
      "]\n\n"
      "RESOURCES = [\n"
      "    {\"type\": \"Strings\", \"count\": 1},\n"
      "    {\"type\": \"APU Registers\", \"count\": 2},\n"
      "    {\"type\": \"Pattern Data\", \"count\": 3},\n"
      "    {\"type\": \"Total Refs\", \"count\": 6},\n"
      "]\n\n"
      "REGION_KINDS = {\n"
      "    0: (\"#569CD6\", \"Regular / Code\", \"Regular/Code\"),\n"
      "    1: (\"#DCDCAA\", \"Data / Strings / Variables\", \"Data/Vars\"),\n"
      "    2: (\"#CE9178\", \"Library Code\", \"Library\"),\n"
      "    3: (\"#FF6B6B\", \"Resources / Images / Audio\", \"Resource\"),\n"
      "    4: (\"#6A9955\", \"Other / Misc\", \"Other\"),\n"
      "    5: (\"#1E1E1E\", \"Unexplored / Empty\", \"Empty\"),\n"
      "}\n\n"
      "RESOURCE_TYPE_NAMES = {\n"
      "    0: \"Image\",\n"
      "    1: \"Audio\",\n"
      "    2: \"Font\",\n"
      "    3: \"Archive\",\n"
      "    4: \"Text\",\n"
      "    5: \"Tile\",\n"
      "    6: \"Other\",\n"
      "}\n\n"
      "NAV_REGIONS = [\n"
      "    {\"start\": 0, \"end\": 16, \"color\": \"#569CD6\"},\n"
      "    {\"start\": 16, \"end\": 48, \"color\": \"#FF6B6B\"},\n"
      "    {\"start\": 48, \"end\": 64, \"color\": \"#569CD6\"},\n"
      "]\n\n"
      "RESOURCES_DETAIL = [\n"
      "    {\"type_name\": \"PNG \\\"img\\\"\", \"res_type\": 1, \"offset\": 16, \"size\": 32, \"confidence\": 0.85, "
      "\"desc\": \"say \\\"hi\\\"\\\\ \\x01\x7f\\n end\"},\n"
      "    {\"type_name\": \"WAV\", \"res_type\": 2, \"offset\": 100, \"size\": 50, \"confidence\": 0.85, "
      "\"desc\": \"ok\"},\n"
      "    {\"type_name\": \"EMPTY\", \"res_type\": 3, \"offset\": 5, \"size\": 0, \"confidence\": 0.90, "
      "\"desc\": \"\"},\n"
      "]\n\n"
      "CODE_DATA_REGIONS = [\n"
      "    [0, 1, 1],\n"
      "    [1, 4, 0],\n"
      "    [4, 5, 1],\n"
      "]\n\n"
      "MAIN_FUNC_ADDR = -1\n\n";
  // Guards the substr below, which throws when its start lies past the end of the text.
  ASSERT_GE(text.size(), head.size() + expected.size());
  EXPECT_EQ(text.substr(head.size(), expected.size()), expected);
  // Thirteen is the length of the literal. Matching right at this position shows that nothing is
  // written between the tables and LANG_DATA.
  EXPECT_EQ(text.compare(head.size() + expected.size(), 13, "LANG_DATA = {"), 0);
}

// The written program parses, its escaped texts read back as stored, and
// around its tables it is laid out as the viewer's test harness assembles it
// (head asset, tables, the other assets in name order).
TEST(DisasmEngineWriter, ProgramParsesAndMatchesViewerLayout) {
  auto c = SmallContext();
  const fs::path file = Generate(*c, "parse");
  const std::string harness_dir = std::string(OSTRIX_SOURCE_DIR) + "/tests/output/viewer";
  // The snippet reads the tables with ast, without running the viewer. Quotes and backslashes in
  // the expected texts are spelled \x22 and \x5c, so that Python decodes them inside its own
  // string literals. For the layout check, the tables are cut out between the head and LANG_DATA,
  // with the + 1 keeping the newline before it, and the harness must rebuild the same program
  // around them.
  EXPECT_EQ(RunPython("import ast, sys; sys.path.insert(0, \"" + harness_dir +
                          "\"); import harness; src = open(sys.argv[1], encoding=\"utf-8\").read(); "
                          "tree = ast.parse(src); "
                          "vals = {n.targets[0].id: ast.literal_eval(n.value) for n in tree.body "
                          "if isinstance(n, ast.Assign) and n.targets[0].id in (\"RESOURCES_DETAIL\", \"MAIN_FUNC_ADDR\")}; "
                          "d = vals[\"RESOURCES_DETAIL\"][0]; "
                          "print(d[\"type_name\"] == \"PNG \\x22img\\x22\", d[\"desc\"] == \"say \\x22hi\\x22\\x5c \\x01\\x7f\\n end\", "
                          "vals[\"MAIN_FUNC_ADDR\"]); "
                          "h = harness.program_text(src[len(harness.HEAD):src.index(\"\\nLANG_DATA = {\") + 1]); "
                          "print(src == h, src.count(\"\\r\"))",
                      file),
            "True True -1\nTrue 0\n");
}

// In the evidence mode the model follows the tables: the opcodes in its set
// with their fields, and the first sample's load address; the classic mode
// writes none (DataTables: LANG_DATA follows MAIN_FUNC_ADDR).
TEST(DisasmEngineWriter, EvidenceModelAfterTheTables) {
  auto c = SmallContext();
  EvidenceModel model;
  OpcodeEvidence& call = model.opcodes[0x20];
  call = {.in_set = true, .length = 3, .flow = FlowClass::kCall, .operand = OperandKind::kAbsolute,
          .operand_offset = 1, .operand_bytes = 2, .confidence = 0.974, .evidence_class = "confident"};
  OpcodeEvidence& branch = model.opcodes[0xD0];
  branch = {.in_set = true, .length = 2, .flow = FlowClass::kBranch, .operand = OperandKind::kRelative,
            .operand_offset = 1, .operand_bytes = 1, .big_endian = true, .confidence = 0.5,
            .evidence_class = "probable"};
  model.opcodes[0x33] = {.in_set = false, .length = 2, .evidence_class = "guessed"};  // not in the set
  OpcodeEvidence& prefix = model.opcodes[0xDD];
  prefix = {.in_set = true, .is_prefix = true, .length = 3, .confidence = 0.9, .evidence_class = "confident"};
  prefix.prefix_lengths[0x21] = 4;
  prefix.prefix_lengths[0x7E] = 3;
  model.samples.resize(2);
  model.samples[0].load_address = 0xC000;
  model.samples[1].load_address = 0x8000;
  model.samples[1].banked = true;
  model.samples[1].bank_size = 0x4000;
  model.samples[1].bank_addresses = {0x8000, 0xC000};
  std::strcpy(c->samples[0]->path, "/roms/first.nes");
  c->samples[0]->file_size = 24592;
  auto second = std::make_unique<RomSample>();
  std::strcpy(second->path, "/roms/two \"b\"\xFF.bin");  // a name that is no UTF-8
  second->file_size = 8192;
  c->samples.push_back(std::move(second));
  c->evidence = model;
  const fs::path file = Generate(*c, "evidence");
  const std::string text = ReadFile(file);
  const std::string expected =
      "MAIN_FUNC_ADDR = -1\n\n"
      "EVIDENCE_MODEL = {\n"
      "    \"load_address\": 0xC000,\n"
      "    \"samples\": {\n"
      "        (b\"first.nes\", 24592): 0xC000,\n"
      "        (b\"two \\x22b\\x22\\xFF.bin\", 8192): {\"address\": 0x8000, \"bank_size\": 16384, "
      "\"banks\": [0x8000, 0xC000], \"mirrored_size\": 0},\n"
      "    },\n"
      "    \"big_endian\": False,\n"
      "    \"opcodes\": {\n"
      "        0x20: {\"length\": 3, \"flow\": \"call\", \"operand\": \"absolute\", \"operand_offset\": 1, "
      "\"operand_bytes\": 2, \"big_endian\": False, \"evidence_class\": \"confident\", \"confidence\": 0.97},\n"
      "        0xD0: {\"length\": 2, \"flow\": \"branch\", \"operand\": \"relative\", \"operand_offset\": 1, "
      "\"operand_bytes\": 1, \"big_endian\": True, \"evidence_class\": \"probable\", \"confidence\": 0.50},\n"
      "        0xDD: {\"length\": 3, \"flow\": \"none\", \"operand\": \"none\", \"operand_offset\": 0, "
      "\"operand_bytes\": 0, \"big_endian\": False, \"evidence_class\": \"confident\", \"confidence\": 0.90, "
      "\"prefix_lengths\": {0x21: 4, 0x7E: 3}},\n"
      "    },\n"
      "}\n\n"
      "LANG_DATA = {";
  EXPECT_NE(text.find(expected), std::string::npos);
  // the program's own decoding reads it: the load address is the default base,
  // and a prefixed instruction is as long as its second byte says
  EXPECT_EQ(RunPython("import runpy, sys; "
                      "ns = runpy.run_path(sys.argv[1]); "
                      "print(hex(ns[\"default_base_address\"]()), ns[\"OPCODE_TABLE\"][0xD0][\"operands\"]); "
                      "base = ns[\"default_base_address\"]; "
                      "import os; two = os.fsdecode(b\"/x/two \\x22b\\x22\\xff.bin\"); "
                      "print([hex(base(p, n)) for p, n in [(two, 8192), (two, 8193), (\"first.nes\", 24592)]]); "
                      "rom = bytes([0xDD, 0x21, 1, 2, 0xDD, 0x7E, 5, 0xDD, 0x55, 0, 0x20, 0, 0]); "
                      "print([(i.address, i.length) for i in ns[\"decode_listing\"](rom, 0)][:3])",
                      file),
            "0xc000 [{'type': 'pc_rel', 'width': 8, 'offset': 8, 'byte_order': 'big', 'target': 'address'}]\n"
            "['0x8000', '0xc000', '0xc000']\n"
            "[(0, 4), (4, 3), (7, 3)]\n");
  // A header the ROM itself holds is read by the viewer as the ROM's first
  // bytes: the base is the ROM's address, not the payload's.
  c->evidence->samples[0].load_address = 0x0150;
  c->evidence->samples[0].mapped_header = 0x150;
  EXPECT_NE(ReadFile(Generate(*c, "evidence_mapped_header")).find("\"load_address\": 0x0000,"), std::string::npos);
}

// Starts are distinct and nonzero, so no entry is dropped as a repeat or as empty and the cap
// alone limits the list.
TEST(DisasmEngineWriter, AtMost256FunctionLines) {
  auto c = CreateInductionContext();
  c->function_count = kMaxFunctions;
  for (int i = 0; i < kMaxFunctions; ++i) {
    c->func_start[i] = 0x100 + i;
    c->func_end[i] = 0x101 + i;
    SetText(c->func_name[i], "f%d", i);
  }
  // Written in decimal, so 0x100 appears as 256; a context that leaves this field alone gives -1.
  c->main_func_addr = 0x100;
  const std::string text = ReadFile(Generate(*c, "functions"));
  const size_t begin = text.find("FUNCTIONS = [\n");
  const size_t end = text.find("]\n\n", begin);
  ASSERT_NE(begin, std::string::npos);
  const std::string block = text.substr(begin, end - begin);
  // 256 function lines plus the opening line of the list; the closing bracket lies outside the
  // block. The last one written is f255, at 0x100 + 255 = 511.
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 257);
  EXPECT_NE(block.find("    {\"name\": \"f255\", \"addr\": 511, \"end_addr\": 512, \"size\": 1},\n"), std::string::npos);
  EXPECT_NE(text.find("\nMAIN_FUNC_ADDR = 256\n\n"), std::string::npos);
  // This context has no sample, so there is no block map to take regions from and the list is
  // written empty.
  EXPECT_NE(text.find("CODE_DATA_REGIONS = [\n]\n\n"), std::string::npos);
}

}  // namespace
