/*
 * Turns the finished analysis context into one HTML page, written from top to bottom through a
 * single stdio stream. GenerateHtmlReport drives everything: it opens the file, prints the style
 * rules, then one card after another, and the small helpers format single values or choose colours
 * and wording. Individual print calls are not checked; a failed one leaves the stream's error flag
 * set, and the final Close turns that into the return value. Every card closes the tags it opened,
 * so cards can be reordered as whole blocks. The context is only read.
 */
#include "output/html_report.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "output/evidence_html.h"
#include "output/output_file.h"

namespace {

constexpr const char* kGreen = "#4CAF50";
constexpr const char* kOrange = "#FF9800";
constexpr const char* kRed = "#F44336";

// Pairs of selector and declarations, printed in this order into the style element. The length-1
// to length-3 classes serve both the chart bars and the length badges of the instruction table, so
// changing a colour here changes both.
const char* const kStyleRules[][2] = {
    {"*", "margin: 0; padding: 0; box-sizing: border-box;"},
    {"body",
     "font-family: 'Segoe UI', Tahoma, Geneva, Verdana, sans-serif; background: #1a1a2e; color: #e0e0e0; "
     "line-height: 1.6;"},
    {".container", "max-width: 1200px; margin: 0 auto; padding: 20px;"},
    {"h1",
     "text-align: center; color: #00d4ff; font-size: 2.2em; margin: 30px 0; text-shadow: 0 0 20px "
     "rgba(0,212,255,0.3);"},
    {"h2", "color: #00d4ff; border-bottom: 2px solid #16213e; padding-bottom: 10px; margin: 30px 0 15px;"},
    {".card",
     "background: #16213e; border-radius: 12px; padding: 20px; margin: 15px 0; box-shadow: 0 4px 15px "
     "rgba(0,0,0,0.3);"},
    {".stats-grid", "display: grid; grid-template-columns: repeat(auto-fit, minmax(200px, 1fr)); gap: 15px;"},
    {".stat-item", "background: #0f3460; border-radius: 8px; padding: 15px; text-align: center;"},
    {".stat-value", "font-size: 2em; font-weight: bold; color: #00d4ff;"},
    {".stat-label", "font-size: 0.85em; color: #a0a0a0; margin-top: 5px;"},
    {"table", "width: 100%; border-collapse: collapse; margin: 10px 0;"},
    {"th", "background: #0f3460; color: #00d4ff; padding: 12px 8px; text-align: left; font-size: 0.9em;"},
    {"td", "padding: 10px 8px; border-bottom: 1px solid #1a1a3e; font-size: 0.85em;"},
    {"tr:hover", "background: #1a2744;"},
    {".badge",
     "display: inline-block; padding: 3px 10px; border-radius: 12px; font-size: 0.75em; font-weight: bold; "
     "color: white;"},
    {".conf-bar", "width: 100%; height: 8px; background: #1a1a3e; border-radius: 4px; overflow: hidden;"},
    {".conf-fill", "height: 100%; border-radius: 4px; transition: width 0.3s;"},
    {".length-1", "background: #4CAF50;"},
    {".length-2", "background: #2196F3;"},
    {".length-3", "background: #FF9800;"},
    {".footer", "text-align: center; color: #606080; margin-top: 40px; padding: 20px; font-size: 0.8em;"},
    {".chart-bar", "display: inline-block; margin-right: 2px; vertical-align: bottom;"},
};

// Prints one tile of a stats grid. Both texts go into the markup as they are, so entities in them
// stay entities.
void StatItem(std::FILE* out, const char* value, const char* label) {
  std::fprintf(out, "    <div class=\"stat-item\"><div class=\"stat-value\">%s</div><div class=\"stat-label\">%s</div></div>\n",
               value, label);
}

// Expects a format with exactly one floating-point conversion. Results over 63 characters are cut
// by snprintf, so the buffer is never overrun.
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Chosen by its two integer arguments; the format needs exactly two %d conversions, as in "%d x
// %d-bit", which gives "8 x 16-bit" for 8 and 16.
std::string Format(const char* format, int a, int b) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// A confidence far outside 0..1 (or not a number) cannot be cast to int.
int PercentCutTowardZero(double confidence) {
  // Scaling comes before the cut, so 0.599 becomes 59.9 and then 59.
  const double percent = confidence * 100.0;
  // The test is written as a negated range because comparisons with NaN are false: NaN therefore
  // lands here and gives 0. The bound of 1e9 stays below the largest 32-bit int.
  if (!(percent > -1e9 && percent < 1e9)) return 0;
  return static_cast<int>(percent);
}

}  // namespace

// The limits are inclusive and tested from high to low, so 0.6 is green and 0.3 orange. NaN fails
// both tests and comes out red.
const char* ScoreColor(double score) {
  if (score >= 0.6) return kGreen;
  if (score >= 0.3) return kOrange;
  return kRed;
}

// The top verdict needs both scores at 0.6 or more, while the middle one needs just one score at
// 0.3. Scores of 0.9 and 0.1 therefore give the partial verdict. The texts contain HTML entities
// and suit HTML output, not a console.
const char* SimulationVerdict(double flow_continuity, double rule_consistency) {
  if (flow_continuity >= 0.6 && rule_consistency >= 0.6) return "&#x2705; High-confidence valid instruction structure";
  if (flow_continuity >= 0.3 || rule_consistency >= 0.3) {
    return "&#x26A0;&#xFE0F; Partial confidence - some inconsistencies detected";
  }
  return "&#x274C; Low-confidence - induction result likely invalid";
}

// Orange starts at 0.4 here, not at 0.3 as in ScoreColor: a value of 0.35 is red as a confidence
// but orange as a simulation score.
const char* ConfidenceColor(double confidence) {
  if (confidence >= 0.6) return kGreen;
  if (confidence >= 0.4) return kOrange;
  return kRed;
}

bool GenerateHtmlReport(const InductionContext& c, const std::string& run_dir) {
  // With an empty directory the joined path would be "/report.html", in the root of the file
  // system.
  if (run_dir.empty()) return false;
  // Zeroed so that the footer prints an empty time, not stray bytes, when the local time cannot be
  // determined.
  char time_text[64] = {};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) std::strftime(time_text, sizeof time_text, "%Y-%m-%d %H:%M:%S", &local);

  OutputFile file(run_dir, "report.html", 1024);
  // Close on a file that never opened prints the stored reason as a warning and returns false, so
  // the caller gets the same report as for a later write error.
  if (!file.is_open()) return file.Close();
  std::FILE* out = file.stream();

  std::fputs("<!DOCTYPE html>\n", out);
  std::fputs("<html lang=\"en\">\n<head>\n", out);
  std::fputs("<meta charset=\"UTF-8\">\n", out);
  std::fputs("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n", out);
  std::fputs("<title>Ostrix ISA Analysis Report</title>\n", out);
  std::fputs("<style>\n", out);
  // The rules pass through %s, so a percent sign in them, as in "width: 100%", is printed
  // literally. In the format string itself it would have to be doubled.
  for (const auto& rule : kStyleRules) std::fprintf(out, "  %s { %s }\n", rule[0], rule[1]);
  std::fputs("</style>\n</head>\n<body>\n", out);
  std::fputs("<div class=\"container\">\n", out);
  std::fputs("<h1>&#x1F50D; Ostrix ISA Analysis Report</h1>\n", out);

  std::fputs("<div class=\"card\">\n", out);
  std::fputs("  <h2>Overview</h2>\n", out);
  std::fputs("  <div class=\"stats-grid\">\n", out);
  StatItem(out, c.is_fixed_length ? "Fixed" : "Variable", "Encoding");
  // The temporary string lives until the end of the full statement, long enough for StatItem to
  // print from its c_str().
  StatItem(out, Format("%d ~ %d", c.min_instr_len, c.max_instr_len).c_str(), "Length (bytes)");
  StatItem(out, std::to_string(c.opcodes.size()).c_str(), "Opcodes");
  StatItem(out, Format("%d x %d-bit", c.reg_count, c.reg_width).c_str(), "Registers");
  StatItem(out, std::to_string(c.addr_mode_count).c_str(), "Addr Modes");
  StatItem(out, Format("%.1f%%", c.overall_confidence * 100).c_str(), "Confidence");
  StatItem(out, std::to_string(c.sample_count).c_str(), "Samples");
  StatItem(out, Format("%.1f%%", c.flow_continuity * 100).c_str(), "Flow Continuity");
  StatItem(out, Format("%.1f%%", c.rule_consistency * 100).c_str(), "Rule Consistency");
  std::fputs("  </div>\n", out);
  std::fputs("</div>\n", out);
  // The overview card is closed before this call, so what it writes sits beside the other cards in
  // the container and not inside the overview.
  WriteEvidenceSections(out, c);

  std::fputs("<div class=\"card\">\n", out);
  std::fputs("  <h2>&#x1F504; Dynamic Simulation Backtracking Verification</h2>\n", out);
  std::fputs("  <p style=\"color:#a0a0a0;margin-bottom:15px;\">Trace instruction execution from entry points, "
             "validate flow continuity and rule self-consistency</p>\n",
             out);
  std::fputs("  <div class=\"stats-grid\">\n", out);
  // Same tile as StatItem, but with an inline colour that overrides the one from the stat-value
  // class. The arguments must come in the order colour, percentage, label.
  const char* scored =
      "    <div class=\"stat-item\"><div class=\"stat-value\" style=\"color:%s;\">%.1f%%</div><div "
      "class=\"stat-label\">%s</div></div>\n";
  // The colour is chosen from the unrounded score. A score of 0.5996 is shown as 60.0% yet stays
  // orange, since it is below 0.6.
  std::fprintf(out, scored, ScoreColor(c.flow_continuity), c.flow_continuity * 100, "Flow Continuity");
  std::fprintf(out, scored, ScoreColor(c.rule_consistency), c.rule_consistency * 100, "Rule Consistency");
  StatItem(out, std::to_string(c.total_instructions_traced).c_str(), "Instructions Traced");
  StatItem(out, std::to_string(c.total_breaks).c_str(), "Trace Breaks");
  StatItem(out, std::to_string(c.total_conflicts).c_str(), "Logic Conflicts");
  StatItem(out, std::to_string(c.max_trace_depth).c_str(), "Max Trace Depth");
  std::fputs("  </div>\n", out);
  std::fprintf(out,
               "  <div style=\"margin-top:15px;padding:12px;background:#0f3460;border-radius:8px;font-size:1.1em;\">%s</"
               "div>\n",
               SimulationVerdict(c.flow_continuity, c.rule_consistency));
  std::fputs("</div>\n", out);

  std::fputs("<div class=\"card\">\n", out);
  std::fputs("  <h2>Register File</h2>\n", out);
  std::fputs("  <table><tr><th>Name</th><th>Width</th><th>Type</th></tr>\n", out);
  // The count is capped at the size of the name array, so a larger reg_count cannot index past it;
  // the overview tile still shows the uncapped count. All general registers share one width.
  for (int i = 0; i < std::min(c.reg_count, kMaxRegisters); ++i) {
    std::fprintf(out, "    <tr><td><strong>%s</strong></td><td>%d-bit</td><td>General Purpose</td></tr>\n",
                 FieldText(c.reg_names[i].name).c_str(), c.reg_width);
  }
  // Special registers carry no width of their own here, hence the "--" cell. A count of zero adds
  // no rows and leaves the table valid.
  for (int i = 0; i < std::min(c.special_reg_count, kMaxSpecialRegisters); ++i) {
    std::fprintf(out, "    <tr><td><strong>%s</strong></td><td>--</td><td>Special Register</td></tr>\n",
                 FieldText(c.special_reg_names[i]).c_str());
  }
  std::fputs("  </table>\n</div>\n", out);

  std::fputs("<div class=\"card\">\n", out);
  std::fputs("  <h2>Addressing Modes</h2>\n", out);
  std::fputs("  <table><tr><th>Mode</th><th>Syntax</th></tr>\n", out);
  // Names and syntax are parallel arrays: index i must describe the same mode in both.
  for (int i = 0; i < std::min(c.addr_mode_count, kMaxAddrModes); ++i) {
    std::fprintf(out, "    <tr><td>%s</td><td><code>%s</code></td></tr>\n", FieldText(c.addr_mode_names[i]).c_str(),
                 FieldText(c.addr_mode_syntax[i]).c_str());
  }
  std::fputs("  </table>\n</div>\n", out);

  // Lengths other than 1 and 2 (0 and 4 or more included) share the third bar.
  const size_t slots = c.opcodes.size();
  int buckets[3] = {};
  for (size_t i = 0; i < slots; ++i) {
    const OpcodeInfo* op = &c.opcodes[i];
    ++buckets[op->length == 1 ? 0 : op->length == 2 ? 1 : 2];
  }
  // The extra 1 keeps the divisor above zero when the opcode table is empty; all three bars then
  // have height 0.
  const int tallest = std::max({buckets[0], buckets[1], buckets[2], 1});
  std::fputs("<div class=\"card\">\n", out);
  std::fputs("  <h2>Instruction Length Distribution</h2>\n", out);
  std::fputs("  <div style=\"display:flex;align-items:flex-end;height:120px;gap:20px;padding:10px 0;\">\n", out);
  for (int b = 0; b < 3; ++b) {
    // Heights are scaled so that the fullest bucket is 100 pixels high. Buckets of 8, 4 and 1 give
    // 100, 50 and 12 pixels, the last cut by integer division. The number b + 1 selects the CSS
    // class and is also the byte length in the label.
    std::fprintf(out,
                 "    <div style=\"text-align:center;\"><div class=\"chart-bar length-%d\" "
                 "style=\"width:80px;height:%dpx;\"></div><div>%d-byte (%d)</div></div>\n",
                 b + 1, buckets[b] * 100 / tallest, b + 1, buckets[b]);
  }
  std::fputs("  </div>\n</div>\n", out);

  std::fputs("<div class=\"card\">\n", out);
  std::fprintf(out, "  <h2>Instruction Set (%d opcodes)</h2>\n", c.opcodes.size());
  std::fputs("  <table><tr><th>Opcode</th><th>Mnemonic</th><th>Length</th><th>Operands</th><th>Category</"
             "th><th>Confidence</th><th>Occurrences</th></tr>\n",
             out);
  for (size_t i = 0; i < slots; ++i) {
    const OpcodeInfo* op = &c.opcodes[i];
    std::fputs("    <tr>", out);
    // Just the first opcode byte is shown, so entries that differ in later bytes look alike in
    // this column.
    std::fprintf(out, "<td><code>0x%02X</code></td>", op->opcode_bytes[0]);
    std::fprintf(out, "<td><strong>%s</strong></td>", FieldText(op->mnemonic).c_str());
    // The length is used twice, as the suffix of the CSS class that colours the badge and as its
    // text: 2 gives class length-2 and "2B".
    std::fprintf(out, "<td><span class=\"badge length-%d\">%dB</span></td>", op->length, op->length);
    // Passing npos as the limit means the joined operand names are not cut.
    std::fprintf(out, "<td>%s</td>", JoinOperandNames(*op, std::string::npos).c_str());
    std::fprintf(out, "<td><span class=\"badge\" style=\"background:%s;\">%s</span></td>", SpellingOf(op->category).color,
                 CategoryName(op->category));
    // The shown percentage is cut toward zero; the colour uses the score itself.
    const int percent = PercentCutTowardZero(op->confidence);
    // A percentage over 100 makes the fill wider than its bar, but the conf-bar rule hides the
    // overflow; the number below still shows the full value.
    std::fprintf(out,
                 "<td><div class=\"conf-bar\"><div class=\"conf-fill\" style=\"width:%d%%;background:%s;\"></div></"
                 "div><small>%d%%</small></td>",
                 percent, ConfidenceColor(op->confidence), percent);
    std::fprintf(out, "<td>%d</td>", op->occurrences);
    std::fputs("</tr>\n", out);
  }
  std::fputs("  </table>\n</div>\n", out);

  std::fputs("<div class=\"footer\">\n", out);
  std::fputs("  <p>Generated by <strong>Ostrix Unknown ISA Induction Engine</strong></p>\n", out);
  std::fprintf(out, "  <p>%s | Confidence: %.1f%% | Samples: %d</p>\n", time_text, c.overall_confidence * 100,
               c.sample_count);
  std::fputs("</div>\n", out);
  std::fputs("</div>\n</body>\n</html>\n", out);
  // Buffered output may fail only when it is flushed, so the success line has to wait until Close
  // has confirmed the whole file.
  if (!file.Close()) return false;
  std::printf("  HTML report: %s/report.html\n", run_dir.c_str());
  return true;
}
