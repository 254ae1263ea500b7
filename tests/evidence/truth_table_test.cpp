// Reading truth tables and scoring opcode tables against them.

#include "evidence/truth_table.h"
#include "../support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Builds one-byte opcode entries by hand and scores them against a small JSON truth table, so that
// each expected count and ratio can be worked out on paper. Both scoring tests parse the same text
// first and stop if that fails, since a score against a half-read truth would mean nothing.
// Further tests feed the parser broken texts and check the reason it gives, then go through real
// files to check that load errors also name the path.
OpcodeInfo Entry(uint8_t byte, int32_t length, int32_t category) {
  OpcodeInfo info;
  info.opcode_bytes[0] = byte;
  info.opcode_byte_count = 1;
  info.length = length;
  info.category = category;
  return info;
}

// Documented: 0x01 (len 1, ret), 0x02 (len 3, call), 0x03 (len 2, jcc, or 3),
// 0x04 (len 2, other); 0x05 is listed but not official.
const char* const kTruth = R"({"isa": "t", "cpu": "test", "opcodes": [
  {"hex": "0x01", "official": true, "length": 1, "cf": "ret"},
  {"hex": "0x02", "official": true, "length": 3, "cf": "call"},
  {"hex": "0x03", "official": true, "length": 2, "cf": "jcc", "length_alt": [3]},
  {"hex": "0x04", "official": true, "length": 2, "cf": "other"},
  {"hex": "0x05", "official": false, "length": 1, "cf": "jmp"}]})";

TEST(TruthTable, ScoresSetLengthsAndClasses) {
  TruthTable truth;
  std::string error;
  ASSERT_TRUE(ParseTruthTable(kTruth, truth, error)) << error;
  OpcodeTable table;
  table.Add(Entry(0x01, 1, kCatReturn));        // right
  table.Add(Entry(0x02, 2, kCatBranch));        // wrong length, call given as branch
  table.Add(Entry(0x03, 3, kCatBranch));        // alternative length accepted
  table.Add(Entry(0x05, 1, kCatJump));          // not documented
  // If this entry replaced the first one, 0x01 would score as a two-byte call: the return class
  // would drop to zero and only one length would be right.
  table.Add(Entry(0x01, 2, kCatCall));          // a later entry for the same first byte does not count
  const Scorecard card = ScoreOpcodeTable(table, truth);

  // The table's first bytes are 01, 02, 03 and 05 against the official 01, 02, 03 and 04. Three
  // match, 05 is extra and 04 is missing, so precision and recall are both 3/4, and so is F1.
  EXPECT_EQ(card.opcode_set.true_positives, 3);
  EXPECT_EQ(card.opcode_set.false_positives, 1);
  EXPECT_EQ(card.opcode_set.false_negatives, 1);
  EXPECT_DOUBLE_EQ(card.opcode_set.f1, 0.75);
  // Lengths are scored only for the three matched opcodes: 0x01 is right, 0x03 passes through its
  // alternative length 3, and 0x02 has 2 where 3 is documented.
  EXPECT_EQ(card.length_right, 2);
  EXPECT_EQ(card.length_scored, 3);
  EXPECT_EQ(card.wrong, std::vector<uint8_t>{0x05});
  EXPECT_EQ(card.missed, std::vector<uint8_t>{0x04});
  EXPECT_EQ(card.wrong_length, std::vector<uint8_t>{0x02});

  EXPECT_DOUBLE_EQ(card.classes[kScoredReturn].f1, 1.0);
  EXPECT_DOUBLE_EQ(card.classes[kScoredCall].recall, 0.0);
  EXPECT_DOUBLE_EQ(card.classes[kScoredCall].f1, 0.0);
  // 0x02 and 0x03 are both given as branches but only 0x03 is one, so precision is 1/2 and recall
  // 1. F1 is then 2 * 0.5 * 1 / 1.5 = 2/3, the last term of the mean below.
  EXPECT_DOUBLE_EQ(card.classes[kScoredBranch].precision, 0.5);
  EXPECT_DOUBLE_EQ(card.classes[kScoredBranch].recall, 1.0);
  // No documented jump: the listed undocumented one counts against precision.
  EXPECT_DOUBLE_EQ(card.classes[kScoredJump].f1, 0.0);
  // The jump class stays in the mean as a zero although no official opcode is a jump, so the
  // divisor is 4 and the result is 5/12.
  EXPECT_DOUBLE_EQ(card.flow_mean_f1, (1.0 + 0.0 + 0.0 + 2.0 / 3.0) / 4.0);
}

TEST(TruthTable, EmptyTableScoresZeroWithoutDividingByZero) {
  TruthTable truth;
  std::string error;
  ASSERT_TRUE(ParseTruthTable(kTruth, truth, error)) << error;
  const Scorecard card = ScoreOpcodeTable(OpcodeTable(), truth);
  // With no entries, precision and length accuracy would both be 0/0. A NaN compares unequal to
  // 0.0, so these checks catch a missing guard as well as a wrong value.
  EXPECT_EQ(card.opcode_set.f1, 0.0);
  EXPECT_EQ(card.length_accuracy, 0.0);
  // The four official opcodes are missed; 0x05 is listed as unofficial and does not count.
  EXPECT_EQ(card.missed.size(), 4u);
  EXPECT_FALSE(FormatScorecard(card).empty());
}

struct Malformed {
  // Becomes the test name's suffix, so it must be unique and hold only characters GoogleTest
  // accepts there.
  const char* name;
  const char* text;
  const char* says;  // part of the error text
};

// Each row breaks one rule and keeps the rest of its text valid, so that the error can only come
// from the rule it names. 1e300, for example, is a valid JSON number but far outside the range of
// a 32-bit length.
const Malformed kMalformed[] = {
    {"NotJson", "{\"opcodes\": [", "not valid JSON"},
    {"Empty", "", "not valid JSON"},
    {"TopLevelList", "[]", "top level"},
    {"NoOpcodes", "{\"isa\": \"x\"}", "opcodes"},
    {"OpcodesNotList", "{\"opcodes\": 3}", "opcodes"},
    {"EntryNotObject", "{\"opcodes\": [7]}", "opcodes[0]"},
    {"HexMissing", "{\"opcodes\": [{\"official\": true, \"length\": 1}]}", "hex"},
    {"HexNotByte", "{\"opcodes\": [{\"hex\": \"0x1FF\", \"official\": true, \"length\": 1}]}", "hex"},
    {"HexNotText", "{\"opcodes\": [{\"hex\": 32, \"official\": true, \"length\": 1}]}", "hex"},
    {"OfficialNotBool", "{\"opcodes\": [{\"hex\": \"0x20\", \"official\": \"yes\", \"length\": 1}]}", "official"},
    {"LengthZero", "{\"opcodes\": [{\"hex\": \"0x20\", \"official\": true, \"length\": 0}]}", "length"},
    {"LengthHuge", "{\"opcodes\": [{\"hex\": \"0x20\", \"official\": true, \"length\": 1e300}]}", "length"},
    {"LengthMissing", "{\"opcodes\": [{\"hex\": \"0x20\", \"official\": true}]}", "length"},
    {"AltNotList", "{\"opcodes\": [{\"hex\": \"0x20\", \"official\": true, \"length\": 1, \"length_alt\": 2}]}", "length_alt"},
    {"AltBadItem", "{\"opcodes\": [{\"hex\": \"0x20\", \"official\": true, \"length\": 1, \"length_alt\": [-1]}]}", "length_alt"},
    {"CfNotText", "{\"opcodes\": [{\"hex\": \"0x20\", \"official\": true, \"length\": 1, \"cf\": 1}]}", "cf"},
    {"Duplicate", "{\"opcodes\": [{\"hex\": \"0x20\", \"official\": true, \"length\": 1}, {\"hex\": \"0x20\", \"official\": true, \"length\": 2}]}", "twice"},
};

class MalformedTruth : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedTruth, IsRefusedWithAReason) {
  TruthTable truth;
  std::string error;
  EXPECT_FALSE(ParseTruthTable(GetParam().text, truth, error));
  // Looks for a fragment only, so the message can be reworded as long as it still names the field
  // or problem.
  EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedTruth, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TruthTable, LoadNamesTheFileWhenItCannotBeReadOrParsed) {
  TruthTable truth;
  std::string error;
  EXPECT_FALSE(LoadTruthTable("/nonexistent/truth.json", truth, error));
  EXPECT_NE(error.find("/nonexistent/truth.json"), std::string::npos);

  const auto dir = ScratchDir("truth");
  const std::string bad = (dir / "evidence_truth_bad.json").string();
  // The temporary stream closes at the end of the statement, which puts the text on disk before
  // the load below opens the file.
  std::ofstream(bad) << "{\"opcodes\": [{\"hex\": \"zz\"}]}";
  EXPECT_FALSE(LoadTruthTable(bad, truth, error));
  EXPECT_NE(error.find(bad), std::string::npos);
  // The parser's own reason must survive next to the path, not be replaced by it.
  EXPECT_NE(error.find("hex"), std::string::npos);
  // A directory is not a truth table either.
  EXPECT_FALSE(LoadTruthTable(dir.string(), truth, error));
  std::remove(bad.c_str());

  const std::string good = (dir / "evidence_truth_good.json").string();
  std::ofstream(good) << kTruth;
  // Reuses the truth and error objects from the failed loads, so a success must not depend on
  // fresh ones.
  EXPECT_TRUE(LoadTruthTable(good, truth, error)) << error;
  EXPECT_TRUE(truth.opcodes[0x03].official);
  EXPECT_EQ(truth.opcodes[0x03].length_alt, std::vector<int32_t>{3});
  EXPECT_FALSE(truth.opcodes[0x05].official);
  std::remove(good.c_str());
}

}  // namespace
