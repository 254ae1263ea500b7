// The evidence-mode reports: the JSON report's schema and induction object,
// the reference manual's evidence, and the model file that --truth reads
// back, scored against its own table.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "evidence/truth_table.h"
#include "evidence_fixture.h"
#include "output/evidence_isa_document.h"
#include "output/isa_model_writer.h"
#include "output/json_report.h"
#include "../support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

fs::path FreshDir(const std::string& name) {
  return ScratchDir("evidence_reports_" + name);
}

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string,
// which nlohmann's parse rejects with an exception.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a report function with stdout captured, then reads back the file it should have made. The
// name must match the one the writer picks itself, since the writer is given just the directory. A
// false result is recorded with EXPECT, so the read still happens.
template <class Writer>
std::string WriteQuietly(Writer writer, const InductionContext& c, const fs::path& dir, const char* name) {
  testing::internal::CaptureStdout();
  const bool written = writer(c, dir.string());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(written) << name;
  return ReadFile(dir / name);
}

TEST(EvidenceReports, JsonCarriesSchemaVersionAndInductionOnlyInEvidenceMode) {
  const fs::path dir = FreshDir("json");
  auto c = evidence_fixture::Make();
  c->evaluation = Scorecard{};
  // a prefix carries its total length per second byte
  OpcodeEvidence& prefix = c->evidence->opcodes[0xEA];
  ASSERT_TRUE(prefix.in_set);
  prefix.is_prefix = true;
  prefix.length = 2;
  prefix.prefix_lengths[0x60] = 2;
  prefix.prefix_lengths[0xEA] = 4;
  const auto json = nlohmann::json::parse(WriteQuietly(WriteJsonReport, *c, dir, "analysis_report.json"));
  EXPECT_EQ(json.at("schema_version"), 2);
  EXPECT_TRUE(json.contains("evaluation"));
  const auto& induction = json.at("induction");
  EXPECT_EQ(induction.at("mode"), "evidence");
  ASSERT_EQ(induction.at("opcodes").size(), 6u);
  bool saw_call = false;
  for (const auto& op : induction.at("opcodes")) {
    if (op.at("hex") != "0x20") continue;
    saw_call = true;
    EXPECT_EQ(op.at("flow"), "call");
    EXPECT_EQ(op.at("operand").at("kind"), "absolute");
    EXPECT_EQ(op.at("evidence_class"), "confident");
    EXPECT_DOUBLE_EQ(op.at("z_score"), 12.5);
  }
  EXPECT_TRUE(saw_call);
  for (const auto& op : induction.at("opcodes")) {
    if (op.at("prefix") == true) {
      EXPECT_EQ(op.at("hex"), "0xEA");
      EXPECT_EQ(op.at("prefix_lengths"), nlohmann::json::parse(R"({"0x60": 2, "0xEA": 4})"));
    } else {
      EXPECT_FALSE(op.contains("prefix_lengths")) << op.at("hex");
    }
  }
  const auto& sample = induction.at("samples").at(0);
  EXPECT_EQ(sample.at("load_address"), "0x8000");
  EXPECT_EQ(sample.at("entry_points").at(0).at("address"), "0x8000");
  EXPECT_EQ(sample.at("code_map").at("code_bytes"), 16);
  EXPECT_EQ(sample.at("code_map").at("region_count"), 3);
  EXPECT_EQ(induction.at("undecided").at(0), "length of 0xA9: 2 or 3");

  // The classic report keeps its first layout.
  c->evidence.reset();
  const auto classic = nlohmann::json::parse(WriteQuietly(WriteJsonReport, *c, dir, "analysis_report.json"));
  EXPECT_FALSE(classic.contains("schema_version"));
  EXPECT_FALSE(classic.contains("induction"));
}

TEST(EvidenceReports, ModelFileScoresOneAgainstItsOwnTable) {
  const fs::path dir = FreshDir("model");
  const auto c = evidence_fixture::Make();
  WriteQuietly(WriteIsaModel, *c, dir, "isa_model.json");
  TruthTable truth;
  std::string error;
  // Stops here with the loader's message, since scoring against a table that did not load would
  // say nothing about the writer.
  ASSERT_TRUE(LoadTruthTable((dir / "isa_model.json").string(), truth, error)) << error;
  const Scorecard card = ScoreOpcodeTable(c->opcodes, truth);
  EXPECT_EQ(card.opcode_set.true_positives, 6);
  EXPECT_DOUBLE_EQ(card.opcode_set.f1, 1.0);
  EXPECT_DOUBLE_EQ(card.length_accuracy, 1.0);
  for (const ClassScore& s : card.classes) EXPECT_DOUBLE_EQ(s.f1, 1.0);
  // The model file has its own flow words: the fixture's kBranch reads back as "jcc", while the
  // reference manual prints "branch" for the same opcode.
  EXPECT_EQ(truth.opcodes[0x20].cf, "call");
  EXPECT_EQ(truth.opcodes[0xD0].cf, "jcc");
  EXPECT_EQ(truth.opcodes[0x4C].length, 3);
}

TEST(EvidenceReports, ReferenceShowsEvidenceSamplesAndUndecided) {
  const fs::path dir = FreshDir("isa");
  const auto c = evidence_fixture::Make();
  const std::string doc = WriteQuietly(GenerateEvidenceIsaDocument, *c, dir, "isa_reference.md");
  for (const char* part : {
           "| 0x20 | 3 | call | absolute 16-bit little-endian at byte 1 | 10 | 0.900 | 0.100 | 12.5 |",
           "| 0xD0 | 2 | branch | relative 8-bit at byte 1 |",
           "| 0 | first game.bin | 32 | 0x8000 | -- | no |",
           "## 4. Undecided\n\n- length of 0xA9: 2 or 3\n",
       }) {
    EXPECT_NE(doc.find(part), std::string::npos) << part << "\n" << doc;
  }
  // A file name's markup stays text, and its bar does not end the cell.
  std::strcpy(c->samples[0]->path, "/roms/<img src=x onerror=alert(1)>|a&b`\\.bin");
  const std::string named = WriteQuietly(GenerateEvidenceIsaDocument, *c, dir, "isa_reference.md");
  EXPECT_NE(named.find("| 0 | &lt;img src=x onerror=alert(1)&gt;\\|a&amp;b\\`\\\\.bin | 32 |"), std::string::npos)
      << named;
}

}  // namespace
