/*
 * Checks the HTML report by comparing exact pieces of its markup with values worked out by hand.
 * Two helpers carry most of the work: one fills a context with opcode records, the other writes
 * the page to a scratch directory and returns its text. The colour and verdict functions are also
 * called directly at their limits. The expected strings include inline styles and whitespace, so a
 * change to the page's layout has to be made here too.
 */
#include "output/html_report.h"
#include "../support/opcode_builder.h"
#include "../support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Writes the page and returns it, also checking that the one line printed on stdout names the
// file. The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value. The name keeps the tests' directories apart.
std::string WriteAndRead(const InductionContext& c, const std::string& name) {
  const fs::path dir = ScratchDir("html_" + name);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(GenerateHtmlReport(c, dir.string()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  HTML report: " + dir.string() + "/report.html\n");
  std::ifstream in(dir / "report.html", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A record named after its byte ("M01"), seen 7 times.
void AddNamedOpcode(InductionContext& c, uint8_t byte, int length, int category, double confidence) {
  OpcodeInfo info = MakeOpcode(byte, length, category, {.confidence = confidence, .occurrences = 7});
  SetText(info.mnemonic, "M%02X", byte);
  AddOpcode(c, info);
}

// Both limits belong to the better colour: 0.6 is already green and 0.3 already orange, while
// values just below fall to the next one.
TEST(HtmlReport, ScoreColoursAndVerdicts) {
  EXPECT_STREQ(ScoreColor(0.6), "#4CAF50");
  EXPECT_STREQ(ScoreColor(0.5999), "#FF9800");
  EXPECT_STREQ(ScoreColor(0.3), "#FF9800");
  EXPECT_STREQ(ScoreColor(0.2999), "#F44336");
  // The high verdict needs both scores at 0.6 or more, so 0.6 with 0.59 is partial. One score at
  // 0.3 is enough for partial, even with the other at 0.0; with both at 0.29 the verdict is low.
  struct Case {
    double flow, rule;
    const char* verdict;
  } cases[] = {
      {0.6, 0.6, "&#x2705; High-confidence valid instruction structure"},
      {0.6, 0.59, "&#x26A0;&#xFE0F; Partial confidence - some inconsistencies detected"},
      {0.3, 0.0, "&#x26A0;&#xFE0F; Partial confidence - some inconsistencies detected"},
      {0.2, 0.5, "&#x26A0;&#xFE0F; Partial confidence - some inconsistencies detected"},
      {0.29, 0.29, "&#x274C; Low-confidence - induction result likely invalid"},
  };
  for (const Case& t : cases) EXPECT_STREQ(SimulationVerdict(t.flow, t.rule), t.verdict) << t.flow << " " << t.rule;
}

// Percentages are cut toward zero, colours compare the unrounded confidence.
TEST(HtmlReport, ConfidenceBarsBadgesAndLengthChart) {
  // The confidence bars turn from red to orange at 0.4, not at the 0.3 that ScoreColor uses: 0.399
  // is expected in red and 0.4 in orange.
  auto c = CreateInductionContext();
  AddNamedOpcode(*c, 0x01, 1, 0, 0.599);
  AddNamedOpcode(*c, 0x02, 2, 9, 0.6);
  // Category 10 and the -1 further down lie on either side of the named range tested here, 0 to 9,
  // and both must show as "Unclassified".
  AddNamedOpcode(*c, 0x03, 1, 10, 0.399);
  // In binary floating point 0.57 times 100 comes out just under 57, so cutting toward zero gives
  // the 56% expected below.
  AddNamedOpcode(*c, 0x04, 5, 3, 0.57);
  AddNamedOpcode(*c, 0x05, 0, -1, 0.4);
  // These two give a red 20.0% and an orange 50.0%. Together they make the partial verdict, since
  // 0.5 alone reaches the 0.3 limit.
  c->flow_continuity = 0.2;
  c->rule_consistency = 0.5;
  const std::string html = WriteAndRead(*c, "bars");
  const char* rows[] = {
      "    <tr><td><code>0x01</code></td><td><strong>M01</strong></td><td><span class=\"badge length-1\">1B</span></td>"
      "<td>--</td><td><span class=\"badge\" style=\"background:#4CAF50;\">Data Processing</span></td><td><div "
      "class=\"conf-bar\"><div class=\"conf-fill\" style=\"width:59%;background:#FF9800;\"></div></div><small>59%</"
      "small></td><td>7</td></tr>\n",
      "style=\"background:#9C27B0;\">Subroutine Return</span></td><td><div class=\"conf-bar\"><div class=\"conf-fill\" "
      "style=\"width:60%;background:#4CAF50;\"></div></div><small>60%</small>",
      "style=\"background:#607D8B;\">Unclassified</span></td><td><div class=\"conf-bar\"><div class=\"conf-fill\" "
      "style=\"width:39%;background:#F44336;\"></div></div><small>39%</small>",
      "<span class=\"badge length-5\">5B</span>",
      "style=\"width:56%;background:#FF9800;\"></div></div><small>56%</small>",
      "<span class=\"badge length-0\">0B</span>",
      "style=\"background:#607D8B;\">Unclassified</span></td><td><div class=\"conf-bar\"><div class=\"conf-fill\" "
      "style=\"width:40%;background:#FF9800;\">",
      // Lengths 1: two, 2: one, other (0 and 5): two.
      "<div class=\"chart-bar length-1\" style=\"width:80px;height:100px;\"></div><div>1-byte (2)</div>",
      "<div class=\"chart-bar length-2\" style=\"width:80px;height:50px;\"></div><div>2-byte (1)</div>",
      "<div class=\"chart-bar length-3\" style=\"width:80px;height:100px;\"></div><div>3-byte (2)</div>",
      "  <h2>Instruction Set (5 opcodes)</h2>\n",
      "<div class=\"stat-value\" style=\"color:#F44336;\">20.0%</div><div class=\"stat-label\">Flow Continuity</div>",
      "<div class=\"stat-value\" style=\"color:#FF9800;\">50.0%</div><div class=\"stat-label\">Rule Consistency</div>",
      ">&#x26A0;&#xFE0F; Partial confidence - some inconsistencies detected</div>\n",
      "  .chart-bar { display: inline-block; margin-right: 2px; vertical-align: bottom; }\n</style>\n",
  };
  // Every piece is searched for in the whole page, so their order is not tested. Chart heights are
  // scaled to the largest count: two opcodes give 100px, one gives 50px.
  for (const char* row : rows) EXPECT_NE(html.find(row), std::string::npos) << row;
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("http"), std::string::npos);
  // The closing tags take 7, 8 and 8 characters with their line breaks, 23 in total. This pins the
  // end of the page, so nothing may follow it.
  EXPECT_EQ(html.substr(html.size() - 23), "</div>\n</body>\n</html>\n");
}

// With no opcodes the largest count is zero, and the bars must come out at 0px instead of a failed
// division. The table keeps its header row, and a fresh context's scores lead to the low verdict.
TEST(HtmlReport, EmptyTableDrawsFlatBars) {
  auto c = CreateInductionContext();
  const std::string html = WriteAndRead(*c, "empty");
  EXPECT_NE(html.find("height:0px;\"></div><div>1-byte (0)</div>"), std::string::npos);
  EXPECT_NE(html.find("height:0px;\"></div><div>3-byte (0)</div>"), std::string::npos);
  EXPECT_NE(html.find("<th>Occurrences</th></tr>\n  </table>\n</div>\n"), std::string::npos);
  EXPECT_NE(html.find(">&#x274C; Low-confidence - induction result likely invalid</div>"), std::string::npos);
}

}  // namespace
