#include "output/json_report.h"
#include "../support/opcode_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>

#include "output/result_generator.h"
#include "../support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

fs::path FreshDir(const std::string& name) {
  return ScratchDir("json_" + name);
}

// The two warning lines of each failed writer: its file with the reason,
// then the writer.
std::string FailureLines(const std::string& dir, const std::string& reason,
                         std::initializer_list<std::pair<const char*, const char*>> failed) {
  // The result is compared with the whole of stderr, so the caller has to list the failed writers
  // in the order they run.
  std::string lines;
  for (const auto& [file, writer] : failed) {
    lines +=
        "  [WARN] Cannot write " + dir + "/" + file + ": " + reason + "\n  [WARN] " + writer + " generation failed\n";
  }
  return lines;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a Python snippet with the file as sys.argv[1]; returns what it prints.
std::string RunPython(const std::string& code, const fs::path& file) {
  // The snippet is put between single quotes for the shell, so it must not contain one itself; the
  // callers use double quotes inside. Stderr is merged in, so a Python traceback shows up in the
  // failed comparison.
  const std::string command = "python3 -c '" + code + "' '" + file.string() + "' 2>&1";
  std::string output;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    // A line longer than the buffer arrives in several pieces, which are joined again by
    // appending. If the pipe cannot be opened, the result stays empty.
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
  }
  return output;
}

void AddNamedOpcode(InductionContext& c, uint8_t byte, const char* mnemonic, int length, int category,
                    double confidence) {
  OpcodeInfo info = MakeOpcode(byte, length, category, {.confidence = confidence});
  AddOpcode(c, SetMnemonic(info, mnemonic));
}

TEST(JsonReport, EmptyTablesParse) {
  auto c = CreateInductionContext();
  const fs::path dir = FreshDir("empty");
  ASSERT_TRUE(WriteJsonReport(*c, dir.string()));
  const std::string text = ReadFile(dir / "analysis_report.json");
  // An empty list still puts its closing bracket on a line of its own, with no comma left over.
  EXPECT_NE(text.find("  \"registers\": [\n  ],\n  \"opcodes\": [\n  ]\n}\n"), std::string::npos) << text;
  // The expected values are the defaults of a fresh context: variable encoding and a longest
  // instruction of 8 bytes. The line break at the end comes from Python's print.
  EXPECT_EQ(RunPython("import json,sys; d=json.load(open(sys.argv[1])); print(d[\"encoding\"], d[\"max_instr_len\"])",
                      dir / "analysis_report.json"),
            "variable 8\n");
}

// 70 registers write 64 lines; the last record has no trailing comma; escapes (control characters included) parse back exactly.
TEST(JsonReport, RegistersOpcodesAndEscapesParse) {
  auto c = CreateInductionContext();
  // The count is set above the size of the name table on purpose, so the writer has to stop at the
  // table's end. The loop below fills names up to kMaxRegisters and not up to this count, which
  // would run past the array.
  c->reg_count = 70;
  c->reg_width = 16;
  for (int i = 0; i < kMaxRegisters; ++i) SetText(c->reg_names[i].name, "R%d", i);
  c->is_fixed_length = true;
  // The overall confidence is rounded to four decimals, giving 0.1235, but an opcode's confidence
  // to two: 0.456 becomes 0.46 and 0.999 becomes 1.00.
  c->overall_confidence = 0.123456;
  c->flow_continuity = 0.5;
  c->max_trace_depth = 42;
  AddNamedOpcode(*c, 0x0A, "LD", 2, 1, 0.456);
  AddNamedOpcode(*c, 0xFF, "a\"b\\c\td\x01\x1f", 1, 10, 0.999);
  const fs::path dir = FreshDir("tables");
  ASSERT_TRUE(WriteJsonReport(*c, dir.string()));
  const std::string text = ReadFile(dir / "analysis_report.json");
  EXPECT_NE(text.find("    {\"name\": \"R63\", \"width\": 16}\n  ],\n"), std::string::npos);
  EXPECT_NE(text.find("    {\"hex\": \"0x0A\", \"mnemonic\": \"LD\", \"length\": 2, \"category\": 1, "
                      "\"confidence\": 0.46},\n"),
            std::string::npos);
  EXPECT_NE(text.find("\"a\\\"b\\\\c\\td\\u0001\\u001F\", \"length\": 1, \"category\": 10, \"confidence\": 1.00}\n  ]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"opcode_table_size\": 2,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"overall_confidence\": 0.1235,\n"), std::string::npos);
  // The snippet writes the quote as \x22 and the backslash as \x5c, so neither has to be escaped
  // again inside a Python string that has already passed through C++ and the shell. Python reads
  // exactly two digits after \x, so \x5cc is a backslash followed by the letter c.
  EXPECT_EQ(RunPython("import json,sys; d=json.load(open(sys.argv[1])); r=d[\"registers\"]; o=d[\"opcodes\"]; "
                      "print(d[\"encoding\"], len(r), r[-1], len(o), [x[\"hex\"] for x in o], "
                      "o[1][\"mnemonic\"] == \"a\\x22b\\x5cc\\td\\x01\\x1f\", d[\"simulation\"][\"max_trace_depth\"])",
                      dir / "analysis_report.json"),
            "fixed 64 {'name': 'R63', 'width': 16} 2 ['0x0A', '0xFF'] True 42\n");
}

// JSON is UTF-8: well-formed sequences stay, any other byte (a file name in
// another encoding) becomes the replacement character.
TEST(JsonReport, StringsStayUtf8) {
  struct Case {
    std::string text;
    size_t max_len;
    std::string json;
  };
  const Case cases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE", 64, "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE\""},
      {"b\xFF\xFEq", 64, "\"b\\uFFFD\\uFFFDq\""},
      {"\xC0\xAF", 64, "\"\\uFFFD\\uFFFD\""},              // overlong
      {"\xED\xA0\x80", 64, "\"\\uFFFD\\uFFFD\\uFFFD\""},  // a surrogate
      {"a\xC3\xA9", 2, "\"a\\uFFFD\""},                     // cut by the field's end
      {"\xE2\x82", 64, "\"\\uFFFD\\uFFFD\""},              // cut by the string's end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    WriteJsonString(out, c.text.c_str(), c.max_len);
    std::rewind(out);
    std::string written;
    for (int ch; (ch = std::fgetc(out)) != EOF;) written += static_cast<char>(ch);
    std::fclose(out);
    EXPECT_EQ(written, c.json);
  }
}

TEST(ResultGenerator, WritesEveryFileInOrder) {
  auto c = CreateInductionContext();
  AddNamedOpcode(*c, 0xEA, "NOP", 1, 2, 0.9);
  const fs::path dir = FreshDir("all") / "run";  // created by the phase
  // Paths of written files go to stdout and warnings to stderr, so the two are captured apart; a
  // good run must leave stderr empty.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(GenerateResults(*c, dir.string()));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string d = dir.string();
  EXPECT_EQ(out, "  Assembly: " + d + "/output.asm\n  ISA document: " + d + "/isa_reference.md\n" +
                     "  Disasm engine (GUI): " + d + "/disasm_engine.py\n  Analysis report: " + d +
                     "/analysis_report.json\n  HTML report: " + d + "/report.html\n");
  EXPECT_EQ(err, "");
  for (const char* name : {"output.asm", "isa_reference.md", "disasm_engine.py", "analysis_report.json", "report.html"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
}

TEST(ResultGenerator, UnwritableDirectoryWarnsForEachWriterAndFails) {
  auto c = CreateInductionContext();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // No directory can be made under /proc, not even by root, so this fails whatever user runs the
  // test. Five pairs of warnings are expected, which shows that one failed writer does not stop
  // the next.
  EXPECT_FALSE(GenerateResults(*c, "/proc/ostrix_no_such_dir/run"));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, FailureLines("/proc/ostrix_no_such_dir/run", "No such file or directory",
                              {{"output.asm", "Assembly"},
                               {"isa_reference.md", "ISA document"},
                               {"disasm_engine.py", "Disasm engine"},
                               {"analysis_report.json", "JSON report"},
                               {"report.html", "HTML report"}}));
  // An empty directory name must fail as well. The captures have ended by now, so what this call
  // prints is not checked.
  EXPECT_FALSE(GenerateResults(*c, ""));
}

// A file that opens but cannot take its bytes (a link to /dev/full) fails
// its writer and the phase; the other writers still write their files.
TEST(ResultGenerator, FailedWriteFailsThatWriterOnly) {
  struct Case {
    const char* file;
    const char* what;
  } cases[] = {{"output.asm", "Assembly"},
               {"isa_reference.md", "ISA document"},
               {"disasm_engine.py", "Disasm engine"},
               {"analysis_report.json", "JSON report"},
               {"report.html", "HTML report"}};
  auto c = CreateInductionContext();
  AddNamedOpcode(*c, 0xEA, "NOP", 1, 2, 0.9);
  for (const Case& t : cases) {
    SCOPED_TRACE(t.file);
    // The same name is used for every case, so the directory has to come back empty. A link left
    // from the case before would make a second writer fail.
    const fs::path dir = FreshDir("full");
    // Opening /dev/full works, but writing to it gives "No space left on device". With buffered
    // output that may not show until the flush or close, so a writer must check those too.
    fs::create_symlink("/dev/full", dir / t.file);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(GenerateResults(*c, dir.string()));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, FailureLines(dir.string(), "No space left on device", {{t.file, t.what}}));
    // A failed writer must not report its file as written.
    EXPECT_EQ(out.find(t.file), std::string::npos) << out;
    for (const Case& other : cases) {
      // Both loops take references into the same array, so comparing addresses is enough to skip
      // the case under test.
      if (&other == &t) continue;
      EXPECT_NE(out.find((dir / other.file).string()), std::string::npos) << other.file;
      EXPECT_GT(fs::file_size(dir / other.file), 0u) << other.file;
    }
  }
}

// A path too long for its buffer is refused instead of being cut to a name
// outside the run directory.
TEST(ResultGenerator, OverlongRunDirectoryIsRefused) {
  auto c = CreateInductionContext();
  const fs::path base = FreshDir("long");
  // The three slashes and two names of 200 take 403 characters, and the last name fills up to 496.
  // With a base of 50 characters it gets 43. The path is split because file systems commonly limit
  // one name to 255 bytes. The base may be at most 93 characters long, or the unsigned subtraction
  // wraps.
  const std::string dir =
      base.string() + "/" + std::string(200, 'd') + "/" + std::string(200, 'd') + "/" +
      std::string(496 - base.string().size() - 403, 'd');
  ASSERT_EQ(dir.size(), 496u);  // "/output.asm" still fits 512 bytes, "/isa_reference.md" does not
  fs::create_directories(dir);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(GenerateResults(*c, dir));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // With the 496 characters of the directory, "/isa_reference.md" and "/disasm_engine.py" reach
  // 513 and "/analysis_report.json" 517, all over 511. "/output.asm" ends at 507 and
  // "/report.html" at 508, so those two are still written.
  EXPECT_EQ(err, FailureLines(dir, "path longer than 511 bytes",
                              {{"isa_reference.md", "ISA document"},
                               {"disasm_engine.py", "Disasm engine"},
                               {"analysis_report.json", "JSON report"}}));
  EXPECT_EQ(out, "  Assembly: " + dir + "/output.asm\n  HTML report: " + dir + "/report.html\n");
  // Looks at the direct entries of the base, where just the first long directory belongs; a plain
  // file there would have landed outside the run directory.
  for (const auto& entry : fs::directory_iterator(base)) EXPECT_TRUE(entry.is_directory()) << entry.path();
}

}  // namespace
