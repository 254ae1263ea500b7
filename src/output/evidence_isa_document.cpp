#include "output/evidence_isa_document.h"

#include <cstdio>
#include <filesystem>
#include <set>

#include "output/evidence_terms.h"
#include "output/output_file.h"

namespace {

constexpr size_t kPathCapacity = 512;
constexpr size_t kMaxEntriesShown = 8;  // entry points per sample row

// The operand field in a few words: kind, width, byte order and position.
std::string OperandText(const OpcodeEvidence& op) {
  // An opcode with no operand kind, or with a field of no bytes, shows "--" so that its table cell
  // is not empty.
  if (op.operand == OperandKind::kNone || op.operand_bytes < 1) return "--";
  char text[64];
  // Byte order is named only for two-byte fields. A little-endian field of 2 bytes at offset 1
  // reads "16-bit little-endian at byte 1" after its kind, while a one-byte field reads just
  // "8-bit at byte 1".
  std::snprintf(text, sizeof text, "%s %d-bit%s at byte %d", OperandWord(op.operand), op.operand_bytes * 8,
                op.operand_bytes == 2 ? (op.big_endian ? " big-endian" : " little-endian") : "", op.operand_offset);
  return text;
}

// The length, with the other total lengths a prefix takes by second byte.
std::string LengthText(const OpcodeEvidence& op) {
  std::string text = std::to_string(op.length);
  if (!op.is_prefix) return text;
  // The set removes repeats and sorts the lengths; zero entries and the opcode's own length are
  // left out. For length 2 with prefix lengths 3, 2, 4 and 3, the cell reads "2/3/4 (prefix)".
  std::set<int> others;
  for (uint8_t l : op.prefix_lengths)
    if (l != 0 && l != op.length) others.insert(l);
  for (int l : others) text += "/" + std::to_string(l);
  return text + " (prefix)";
}

// Writes a row for each opcode in the set, in byte order, then the notes on how to read the
// columns. The header, the separator line and the row format each spell out the same twelve
// columns, so a change to one needs the same change in the other two.
void WriteOpcodes(std::FILE* out, const EvidenceModel& model) {
  std::fputs("## 2. Instruction Set\n\n", out);
  std::fputs("| Opcode | Length | Class | Operand | Occurrences | Hit rate | Chance | z | Barrier share | "
             "Length gain (bits) | Confidence | Evidence |\n",
             out);
  std::fputs("|---|---|---|---|---|---|---|---|---|---|---|---|\n", out);
  for (int b = 0; b < 256; ++b) {
    const OpcodeEvidence& op = model.opcodes[static_cast<size_t>(b)];
    if (!op.in_set) continue;
    // The strings returned by LengthText and OperandText are temporaries that live until this call
    // ends, so their c_str() pointers are valid here but must not be kept for later.
    std::fprintf(out, "| 0x%02X | %s | %s | %s | %lld | %.3f | %.3f | %.1f | %.3f | %.1f | %.2f | %s |\n", b,
                 LengthText(op).c_str(), FlowWord(op.flow), OperandText(op).c_str(),
                 static_cast<long long>(op.occurrences), op.hit_rate, op.chance_rate, op.z_score, op.barrier_share,
                 op.likelihood_gain, op.confidence, op.evidence_class.c_str());
  }
  std::fputs("\nHow to read the evidence:\n\n", out);
  std::fputs("- **Occurrences**: instruction starts with this first byte in the code map of all samples.\n", out);
  std::fputs("- **Hit rate / Chance**: the share of in-range operand targets that land on instruction starts, and "
             "the share expected by chance for the same targets; a transfer class rests on a hit rate far above "
             "chance.\n",
             out);
  std::fputs("- **z**: (hits - expected hits) / standard deviation of that count.\n", out);
  std::fputs("- **Barrier share**: the share of occurrences whose next byte is reached only as a target; high for "
             "returns and jumps, which do not fall through.\n",
             out);
  std::fputs("- **Length gain**: bits the chosen length saves over the best other length when the samples are "
             "decoded.\n",
             out);
  std::fputs("- **Evidence**: confident, probable or guessed, from the confidence.\n\n", out);
}

// A file name as the text of a table cell: markup in it stays text (a
// Markdown viewer renders raw HTML), and a bar or a line end cannot end the
// cell or the row.
std::string CellText(const std::string& name) {
  std::string text;
  for (const char ch : name) {
    switch (ch) {
      case '&': text += "&amp;"; break;
      case '<': text += "&lt;"; break;
      case '>': text += "&gt;"; break;
      case '|': text += "\\|"; break;
      case '\\': text += "\\\\"; break;
      case '`': text += "\\`"; break;
      default: text += static_cast<unsigned char>(ch) < 32 ? ' ' : ch;
    }
  }
  return text;
}

void WriteSamples(std::FILE* out, const InductionContext& c, const EvidenceModel& model) {
  std::fputs("## 3. Load Addresses and Entry Points\n\n", out);
  std::fputs("| Sample | File | Payload bytes | Load address | Banks | Mirrored | Base confidence | Entry points | "
             "Code bytes | Code regions |\n",
             out);
  std::fputs("|---|---|---|---|---|---|---|---|---|---|\n", out);
  for (size_t i = 0; i < model.samples.size() && i < c.samples.size(); ++i) {
    if (!c.samples[i]) continue;
    const RomSample& rom = *c.samples[i];
    const SampleEvidence& s = model.samples[i];
    const AddressMap map(s, rom.payload_size);
    std::string banks = "--";
    if (s.banked) {
      banks = std::to_string(s.bank_addresses.size()) + " x " + std::to_string(s.bank_size) + " bytes";
    }
    std::string entries;
    for (size_t e = 0; e < s.entry_points.size() && e < kMaxEntriesShown; ++e) {
      char text[16];
      std::snprintf(text, sizeof text, "%s0x%04X", e > 0 ? ", " : "", map.AddressOf(s.entry_points[e]));
      entries += text;
    }
    if (s.entry_points.size() > kMaxEntriesShown) {
      entries += " and " + std::to_string(s.entry_points.size() - kMaxEntriesShown) + " more";
    }
    if (entries.empty()) entries = "none found";
    std::fprintf(out, "| %zu | %s | %llu | 0x%04X | %s | %s | %.2f | %s | %llu | %zu |\n", i,
                 CellText(std::filesystem::path(FieldText(rom.path)).filename().string()).c_str(),
                 static_cast<unsigned long long>(rom.payload_size), s.load_address, banks.c_str(),
                 s.mirrored ? "yes" : "no", s.base_confidence, entries.c_str(),
                 static_cast<unsigned long long>(s.code_bytes), s.code.size());
  }
  std::fputs("\n", out);
}

void WriteUndecided(std::FILE* out, const EvidenceModel& model) {
  std::fputs("## 4. Undecided\n\n", out);
  // An empty list gets a sentence of its own, so the section never consists of a bare heading.
  if (model.undecided.empty()) std::fputs("The evidence settled every claim.\n", out);
  for (const std::string& line : model.undecided) std::fprintf(out, "- %s\n", line.c_str());
  std::fputs("\n", out);
}

void WriteScorecard(std::FILE* out, const Scorecard& card) {
  // The names go with card.classes by index and must keep the scorecard's class order.
  static const char* const kNames[kScoredClasses] = {"return", "call", "jump", "branch"};
  std::fputs("## 5. Scorecard Against the Truth Table\n\n", out);
  std::fputs("| Claim | Precision | Recall | F1 |\n|---|---|---|---|\n", out);
  std::fprintf(out, "| opcode set | %.3f | %.3f | %.3f |\n", card.opcode_set.precision, card.opcode_set.recall,
               card.opcode_set.f1);
  for (int k = 0; k < kScoredClasses; ++k) {
    const ClassScore& s = card.classes[k];
    std::fprintf(out, "| %s | %.3f | %.3f | %.3f |\n", kNames[k], s.precision, s.recall, s.f1);
  }
  std::fprintf(out, "\nLength accuracy: %.3f (%d of %d); mean control-flow F1: %.3f\n\n", card.length_accuracy,
               card.length_right, card.length_scored, card.flow_mean_f1);
}

}  // namespace

// Returns false without creating a file when the run directory is empty or the context has no
// evidence. That test must come before the evidence is dereferenced below.
bool GenerateEvidenceIsaDocument(const InductionContext& c, const std::string& run_dir) {
  if (run_dir.empty() || !c.evidence) return false;
  OutputFile file(run_dir, "isa_reference.md", kPathCapacity);
  if (!file.is_open()) return file.Close();
  std::FILE* out = file.stream();
  const EvidenceModel& model = *c.evidence;

  // Counts confident, probable and other opcodes in slots 0, 1 and 2. Each opcode in the set lands
  // in exactly one slot, so the three numbers in the Opcodes row add up to in_set.
  int counts[3] = {};
  int in_set = 0;
  for (const OpcodeEvidence& op : model.opcodes) {
    if (!op.in_set) continue;
    ++in_set;
    counts[op.evidence_class == "confident" ? 0 : op.evidence_class == "probable" ? 1 : 2] += 1;
  }

  std::fputs("# Unknown ISA Reference Manual\n\n", out);
  std::fputs("> Auto-generated by Ostrix ISA Induction Engine, evidence induction\n\n---\n\n", out);
  std::fputs("## 1. Overview\n\n| Property | Value |\n|----------|-------|\n", out);
  std::fputs("| Induction | evidence |\n", out);
  std::fprintf(out, "| Instruction Encoding | %s |\n", c.is_fixed_length ? "Fixed-length" : "Variable-length");
  std::fprintf(out, "| Instruction Length | %d ~ %d bytes |\n", c.min_instr_len, c.max_instr_len);
  std::fprintf(out, "| Two-byte Fields | %s |\n", model.big_endian ? "Big Endian" : "Little Endian");
  std::fprintf(out, "| Opcodes | %d (confident %d, probable %d, guessed %d) |\n", in_set, counts[0], counts[1],
               counts[2]);
  std::fprintf(out, "| Samples Analyzed | %d |\n\n", c.sample_count);

  WriteOpcodes(out, model);
  WriteSamples(out, c, model);
  WriteUndecided(out, model);
  // The scorecard depends on an evaluation being present. As the last section it can be left out
  // without a gap in the numbering.
  if (c.evaluation) WriteScorecard(out, *c.evaluation);

  // Close decides the result: the path is printed and true returned only once it has succeeded.
  if (!file.Close()) return false;
  std::printf("  ISA document: %s\n", file.path().c_str());
  return true;
}
