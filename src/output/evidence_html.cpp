/*
 * Adds the evidence cards to an HTML report through a stream the caller has opened and keeps.
 * WriteEvidenceSections does nothing without evidence; otherwise it writes the mode, control-flow
 * and map cards in that order, with the scorecard before the map when an evaluation exists. The
 * helpers keep no state between calls and only read the model. The map card pairs evidence samples
 * with ROM samples by index and draws each pair as a row of one shared SVG.
 */
#include "output/evidence_html.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "output/evidence_terms.h"
#include "output/output_file.h"

namespace {

constexpr size_t kExamplesPerClass = 4;
constexpr double kStripLeft = 180.0;    // room for the sample name
constexpr double kStripRight = 1000.0;  // the SVG's user-space width
constexpr int kStripHeight = 14;
// The distance from one strip's top to the next; with a strip height of 14 it leaves a gap of 8
// units.
constexpr int kStripPitch = 22;
constexpr const char* kCodeColor = "#00d4ff";
constexpr const char* kDataColor = "#3a3a5e";
constexpr const char* kEntryColor = "#FFEB3B";

// Sets the row order of the control-flow table. kNone is left out on purpose: opcodes that
// transfer no control get no row.
constexpr FlowClass kTransferClasses[] = {FlowClass::kReturn, FlowClass::kCall, FlowClass::kJump,
                                          FlowClass::kBranch};

// Works one character at a time, so the ampersand of an entity it has just added is not escaped
// again: "a<b" becomes "a&lt;b". Single quotes pass unchanged, so the result fits element text and
// double-quoted attributes only.
std::string HtmlText(const std::string& text) {
  std::string escaped;
  for (char ch : text) {
    switch (ch) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += ch;
    }
  }
  return escaped;
}

void WriteModeCard(std::FILE* out, const EvidenceModel& model) {
  // Slot 0 counts confident opcodes, slot 1 probable ones and slot 2 everything else, in the order
  // of the names below. A class text other than the first two therefore shows up as guessed.
  int classes[3] = {};
  for (const OpcodeEvidence& op : model.opcodes)
    if (op.in_set) ++classes[op.evidence_class == "confident" ? 0 : op.evidence_class == "probable" ? 1 : 2];
  std::fputs("<div class=\"card\">\n  <h2>Induction Mode: evidence</h2>\n", out);
  std::fputs("  <p>The evidence engine decided the opcode set, the lengths, the control-flow classes and the operand "
             "fields.</p>\n  <div class=\"stats-grid\">\n",
             out);
  const char* const names[3] = {"Confident", "Probable", "Guessed"};
  for (int k = 0; k < 3; ++k) {
    std::fprintf(out,
                 "    <div class=\"stat-item\"><div class=\"stat-value\">%d</div><div class=\"stat-label\">%s "
                 "opcodes</div></div>\n",
                 classes[k], names[k]);
  }
  std::fprintf(out,
               "    <div class=\"stat-item\"><div class=\"stat-value\">%zu</div><div class=\"stat-label\">Undecided "
               "claims</div></div>\n",
               model.undecided.size());
  std::fputs("  </div>\n</div>\n", out);
}

void WriteFlowCard(std::FILE* out, const EvidenceModel& model) {
  std::fputs("<div class=\"card\">\n  <h2>Control-Flow Summary</h2>\n", out);
  std::fputs("  <table><tr><th>Class</th><th>Opcodes</th><th>Occurrences</th><th>Examples (most used first)</th></tr>\n",
             out);
  for (FlowClass flow : kTransferClasses) {
    std::vector<int> members;
    int64_t occurrences = 0;
    for (int b = 0; b < 256; ++b) {
      const OpcodeEvidence& op = model.opcodes[static_cast<size_t>(b)];
      if (!op.in_set || op.flow != flow) continue;
      members.push_back(b);
      occurrences += op.occurrences;
    }
    // Members were gathered in opcode order and the sort is stable, so equal counts stay in
    // ascending opcode order. With 0x20 used 5 times, 0x4C 9 times and 0x60 5 times, the examples
    // read 0x4C, 0x20, 0x60.
    std::stable_sort(members.begin(), members.end(),
                     [&](int a, int b) { return model.opcodes[a].occurrences > model.opcodes[b].occurrences; });
    std::string examples;
    // Only the examples are limited to kExamplesPerClass; the opcode count and the occurrences in
    // the row cover the whole class.
    for (size_t i = 0; i < members.size() && i < kExamplesPerClass; ++i) {
      const OpcodeEvidence& op = model.opcodes[static_cast<size_t>(members[i])];
      char text[96];
      std::snprintf(text, sizeof text, "%s<code>0x%02X</code> (%dB, %s)", i > 0 ? ", " : "", members[i], op.length,
                    op.evidence_class.c_str());
      examples += text;
    }
    std::fprintf(out, "    <tr><td>%s</td><td>%zu</td><td>%lld</td><td>%s</td></tr>\n", FlowWord(flow),
                 members.size(), static_cast<long long>(occurrences), examples.empty() ? "--" : examples.c_str());
  }
  std::fputs("  </table>\n</div>\n", out);
}

void WriteScoreRow(std::FILE* out, const char* name, const ClassScore& s) {
  std::fprintf(out, "    <tr><td>%s</td><td>%.3f</td><td>%.3f</td><td>%.3f</td><td>%d / %d / %d</td></tr>\n", name,
               s.precision, s.recall, s.f1, s.true_positives, s.false_positives, s.false_negatives);
}

void WriteScorecardCard(std::FILE* out, const Scorecard& card) {
  // Paired with card.classes by index, so this order must match the order in which the scorecard
  // stores its classes.
  static const char* const kNames[kScoredClasses] = {"return", "call", "jump", "branch"};
  std::fputs("<div class=\"card\">\n  <h2>Scorecard Against the Truth Table</h2>\n", out);
  std::fputs("  <table><tr><th>Claim</th><th>Precision</th><th>Recall</th><th>F1</th><th>TP / FP / FN</th></tr>\n",
             out);
  WriteScoreRow(out, "opcode set", card.opcode_set);
  for (int k = 0; k < kScoredClasses; ++k) WriteScoreRow(out, kNames[k], card.classes[k]);
  std::fputs("  </table>\n", out);
  std::fprintf(out, "  <p>Length accuracy: %.3f (%d of %d) &middot; mean control-flow F1: %.3f</p>\n",
               card.length_accuracy, card.length_right, card.length_scored, card.flow_mean_f1);
  std::fputs("</div>\n", out);
}

// One strip: data as the background, code regions merged where they meet
// within a unit of the drawing, entry points as marks.
void WriteStrip(std::FILE* out, size_t index, const RomSample& rom, const SampleEvidence& s) {
  const double y = static_cast<double>(index * kStripPitch);
  const double width = kStripRight - kStripLeft;
  // Drawing units per payload byte: the strip is 820 units wide, so a payload of 6560 bytes gives
  // 0.125. An empty payload gives 0 rather than a division by zero.
  const double scale = rom.payload_size == 0 ? 0.0 : width / static_cast<double>(rom.payload_size);
  const std::string name = std::filesystem::path(FieldText(rom.path)).filename().string();
  std::fprintf(out, "    <text x=\"0\" y=\"%.0f\" fill=\"#e0e0e0\" font-size=\"12\">%s</text>\n", y + kStripHeight - 3,
               HtmlText(name).c_str());
  std::fprintf(out, "    <rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%d\" fill=\"%s\"/>\n", kStripLeft, y, width,
               kStripHeight, kDataColor);
  // A negative run_begin means that no run is open; flush relies on this to draw nothing before
  // the first region.
  double run_begin = -1.0, run_end = -1.0;
  auto flush = [&] {
    if (run_begin < 0) return;
    std::fprintf(out, "    <rect x=\"%.1f\" y=\"%.0f\" width=\"%.1f\" height=\"%d\" fill=\"%s\"/>\n",
                 kStripLeft + run_begin, y, std::max(run_end - run_begin, 1.0), kStripHeight, kCodeColor);
  };
  // Joins regions whose rounded edges meet or overlap, which saves rectangles too fine to tell
  // apart. At 0.125 units per byte, bytes 0 to 90 cover units 0 to 12 and bytes 92 to 120 cover 11
  // to 15, so one rectangle from 0 to 15 is drawn. Each region is compared with the open run only,
  // so the regions must come in ascending order.
  for (const CodeRegion& region : s.code) {
    const double x0 = std::floor(region.begin * scale), x1 = std::ceil(region.end * scale);
    if (run_begin >= 0 && x0 <= run_end) {
      run_end = std::max(run_end, x1);
      continue;
    }
    flush();
    run_begin = x0;
    run_end = x1;
  }
  // Draws the run still open after the last region.
  flush();
  // Entry marks come last because SVG paints later elements over earlier ones; drawn sooner, they
  // would vanish under the code runs.
  for (uint32_t entry : s.entry_points) {
    std::fprintf(out, "    <rect x=\"%.1f\" y=\"%.0f\" width=\"2\" height=\"%d\" fill=\"%s\"/>\n",
                 kStripLeft + entry * scale, y, kStripHeight, kEntryColor);
  }
}

void WriteMapCard(std::FILE* out, const InductionContext& c, const EvidenceModel& model) {
  // The loop below indexes both vectors with the same i, so the shorter one sets the limit.
  const size_t samples = std::min(model.samples.size(), c.samples.size());
  const size_t shown = std::min(samples, kMaxStripSamples);
  std::fputs("<div class=\"card\">\n  <h2>Code/Data Map</h2>\n", out);
  std::fprintf(out,
               "  <p>Code (blue) and data (grey) by payload offset, entry points in yellow; %zu of %zu samples "
               "shown%s.</p>\n",
               shown, samples, shown < samples ? " (the first ones)" : "");
  // The height grows by one pitch per strip, 66 units for three. At least one row is reserved,
  // because a viewBox of height 0 turns off rendering of the SVG.
  std::fprintf(out,
               "  <svg role=\"img\" width=\"100%%\" viewBox=\"0 0 %.0f %zu\">\n",
               kStripRight, std::max<size_t>(shown, 1) * kStripPitch);
  // The row position comes from i, so a missing sample leaves its row blank and the strips below
  // keep their places.
  for (size_t i = 0; i < shown; ++i)
    if (c.samples[i]) WriteStrip(out, i, *c.samples[i], model.samples[i]);
  std::fputs("  </svg>\n</div>\n", out);
}

}  // namespace

void WriteEvidenceSections(std::FILE* out, const InductionContext& c) {
  if (!c.evidence) return;
  WriteModeCard(out, *c.evidence);
  WriteFlowCard(out, *c.evidence);
  if (c.evaluation) WriteScorecardCard(out, *c.evaluation);
  WriteMapCard(out, c, *c.evidence);
}
