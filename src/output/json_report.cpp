#include "output/json_report.h"

#include <algorithm>

#include "output/evidence_json.h"
#include "output/output_file.h"

namespace {

// The caller passes the separator, "," or an empty string, because only it knows whether another
// member follows.
void WriteClassScore(std::FILE* out, const char* name, const ClassScore& score, const char* separator) {
  std::fprintf(out,
               "    \"%s\": {\"precision\": %.4f, \"recall\": %.4f, \"f1\": %.4f, \"true_positives\": %d, "
               "\"false_positives\": %d, \"false_negatives\": %d}%s\n",
               name, score.precision, score.recall, score.f1, score.true_positives, score.false_positives,
               score.false_negatives, separator);
}

// Bytes are written as hex strings, since JSON has no hex numbers: 10 and 255 give ["0x0A",
// "0xFF"]. An empty vector gives a valid empty array.
void WriteByteList(std::FILE* out, const char* name, const std::vector<uint8_t>& bytes, const char* separator) {
  std::fprintf(out, "    \"%s\": [", name);
  for (size_t i = 0; i < bytes.size(); ++i) std::fprintf(out, "%s\"0x%02X\"", i > 0 ? ", " : "", bytes[i]);
  std::fprintf(out, "]%s\n", separator);
}

// The scorecard against a truth table: the opcode set, the lengths, each
// control-flow class and the opcodes that were wrong or missed.
void WriteEvaluation(std::FILE* out, const Scorecard& card) {
  // The order must match the indexes of card.classes, because the loop below pairs key k with
  // score k.
  static const char* const kClassKeys[kScoredClasses] = {"ret", "call", "jmp", "jcc"};
  std::fputs("  \"evaluation\": {\n", out);
  WriteClassScore(out, "opcode_set", card.opcode_set, ",");
  std::fprintf(out, "    \"length_accuracy\": %.4f,\n    \"length_right\": %d,\n    \"length_scored\": %d,\n",
               card.length_accuracy, card.length_right, card.length_scored);
  for (int32_t k = 0; k < kScoredClasses; ++k) WriteClassScore(out, kClassKeys[k], card.classes[k], ",");
  std::fprintf(out, "    \"flow_mean_f1\": %.4f,\n", card.flow_mean_f1);
  WriteByteList(out, "wrong", card.wrong, ",");
  WriteByteList(out, "missed", card.missed, ",");
  WriteByteList(out, "wrong_length", card.wrong_length, ",");
  // The last member of the object, so its separator is empty; a member added after it needs a
  // comma here.
  WriteByteList(out, "wrong_class", card.wrong_class, "");
  std::fputs("  }\n", out);
}

// Length of the well-formed UTF-8 sequence at text[i] (within max_len, no
// NUL inside), or 0 when the bytes there are not one.
size_t Utf8SequenceLength(const char* text, size_t i, size_t max_len) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = at(0);
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > max_len) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char c = at(k);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return 0;
  }
  return n;
}

}  // namespace

void WriteJsonString(std::FILE* out, const char* text, size_t max_len) {
  if (text == nullptr) {
    std::fputs("null", out);
    return;
  }
  std::fputc('"', out);
  for (size_t i = 0; i < max_len && text[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // JSON is UTF-8: a byte of no well-formed sequence (a file name in
      // another encoding, say) is written as the replacement character.
      const size_t n = Utf8SequenceLength(text, i, max_len);
      if (n == 0) {
        std::fputs("\\uFFFD", out);
      } else {
        std::fwrite(text + i, 1, n, out);
        i += n - 1;
      }
      continue;
    }
    switch (c) {
      case '\t': std::fputs("\\t", out); break;
      case '\n': std::fputs("\\n", out); break;
      case '\r': std::fputs("\\r", out); break;
      case '"': std::fputs("\\\"", out); break;
      case '\\': std::fputs("\\\\", out); break;
      default:
        // A raw control character would make the file invalid JSON.
        if (c < 0x20) {
          std::fprintf(out, "\\u%04X", c);
        } else {
          std::fputc(c, out);
        }
    }
  }
  std::fputc('"', out);
}

bool WriteJsonReport(const InductionContext& c, const std::string& run_dir) {
  OutputFile file(run_dir, "analysis_report.json", 512);
  if (!file.is_open()) return file.Close();
  std::FILE* out = file.stream();

  std::fputs("{\n", out);
  // The version member appears just in evidence mode, so a reader must accept reports without it.
  if (c.evidence) std::fprintf(out, "  \"schema_version\": %d,\n", kEvidenceJsonSchemaVersion);
  std::fputs("  \"engine\": \"Ostrix ISA Induction Engine\",\n", out);
  std::fprintf(out, "  \"encoding\": \"%s\",\n", c.is_fixed_length ? "fixed" : "variable");
  std::fprintf(out, "  \"min_instr_len\": %d,\n", c.min_instr_len);
  std::fprintf(out, "  \"max_instr_len\": %d,\n", c.max_instr_len);
  std::fprintf(out, "  \"reg_count\": %d,\n", c.reg_count);
  std::fprintf(out, "  \"reg_width\": %d,\n", c.reg_width);
  std::fprintf(out, "  \"addr_mode_count\": %d,\n", c.addr_mode_count);
  std::fprintf(out, "  \"opcode_table_size\": %d,\n", c.opcodes.size());
  std::fprintf(out, "  \"sample_count\": %d,\n", c.sample_count);
  std::fprintf(out, "  \"overall_confidence\": %.4f,\n", c.overall_confidence);
  std::fprintf(out, "  \"converged_iterations\": %d,\n", c.converged_iterations);
  std::fputs("  \"simulation\": {\n", out);
  std::fprintf(out, "    \"flow_continuity_score\": %.4f,\n", c.flow_continuity);
  std::fprintf(out, "    \"rule_consistency_score\": %.4f,\n", c.rule_consistency);
  std::fprintf(out, "    \"total_instructions_traced\": %d,\n", c.total_instructions_traced);
  std::fprintf(out, "    \"total_breaks\": %d,\n", c.total_breaks);
  std::fprintf(out, "    \"total_conflicts\": %d,\n", c.total_conflicts);
  std::fprintf(out, "    \"max_trace_depth\": %d\n", c.max_trace_depth);
  std::fputs("  },\n", out);

  // A register list longer than 64 ends, correctly terminated, at the 64th.
  std::fputs("  \"registers\": [\n", out);
  const int regs = std::min(c.reg_count, kMaxRegisters);
  for (int i = 0; i < regs; ++i) {
    std::fputs("    {\"name\": ", out);
    WriteJsonString(out, c.reg_names[i].name, sizeof c.reg_names[i].name);
    // Marks the final element of the capped list. With reg_count 100 and a cap of 64, index 63 is
    // the last one written and gets no comma.
    const bool last = i == c.reg_count - 1 || i == kMaxRegisters - 1;
    std::fprintf(out, ", \"width\": %d}%s\n", c.reg_width, last ? "" : ",");
  }
  std::fputs("  ],\n", out);

  std::fputs("  \"opcodes\": [\n", out);
  const int32_t count = c.opcodes.size();
  for (int32_t i = 0; i < count; ++i) {
    const OpcodeInfo& op = c.opcodes[i];
    std::fprintf(out, "    {\"hex\": \"0x%02X\", \"mnemonic\": ", op.opcode_bytes[0]);
    WriteJsonString(out, op.mnemonic, sizeof op.mnemonic);
    // The category is written as its number, not its name, so renumbering the categories changes
    // the meaning of the file.
    std::fprintf(out, ", \"length\": %d, \"category\": %d, \"confidence\": %.2f}%s\n", op.length, op.category,
                 op.confidence, i + 1 < count ? "," : "");
  }
  // The array needs a comma exactly when the induction object or the evaluation follows it.
  std::fputs(c.evaluation || c.evidence ? "  ],\n" : "  ]\n", out);
  // The flag tells the induction writer that the evaluation comes next and a comma is needed after
  // its object. With neither part present this call must print nothing, or the JSON breaks.
  WriteInductionObject(out, c, c.evaluation.has_value());
  if (c.evaluation) WriteEvaluation(out, *c.evaluation);
  std::fputs("}\n", out);
  if (!file.Close()) return false;
  std::printf("  Analysis report: %s\n", file.path().c_str());
  return true;
}
