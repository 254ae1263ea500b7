#include "output/evidence_json.h"

#include <filesystem>

#include "output/evidence_terms.h"
#include "output/json_report.h"
#include "output/output_file.h"

namespace {

void WriteOpcode(std::FILE* out, int byte, const OpcodeEvidence& op, bool last) {
  std::fprintf(out, "      {\"hex\": \"0x%02X\", \"length\": %d, \"prefix\": %s, \"flow\": \"%s\", ", byte, op.length,
               op.is_prefix ? "true" : "false", FlowTruthWord(op.flow));
  // A prefix's total length per second byte; "length" is the most common.
  if (op.is_prefix) {
    std::fputs("\"prefix_lengths\": ", out);
    WritePrefixLengths(out, op, "\"0x%02X\"");
    std::fputs(", ", out);
  }
  if (op.operand == OperandKind::kNone || op.operand_bytes < 1) {
    std::fputs("\"operand\": null, ", out);
  } else {
    std::fprintf(out, "\"operand\": {\"kind\": \"%s\", \"offset\": %d, \"bytes\": %d, \"big_endian\": %s}, ",
                 OperandWord(op.operand), op.operand_offset, op.operand_bytes, op.big_endian ? "true" : "false");
  }
  WriteEvidenceMembers(out, op);
  std::fprintf(out, "}%s\n", last ? "" : ",");
}

void WriteSample(std::FILE* out, size_t index, const RomSample& rom, const SampleEvidence& s, bool last) {
  const AddressMap map(s, rom.payload_size);
  const std::string file = std::filesystem::path(FieldText(rom.path)).filename().string();
  std::fprintf(out, "      {\"index\": %zu, \"file\": ", index);
  WriteJsonString(out, file.c_str(), file.size());
  std::fprintf(out,
               ", \"payload_size\": %llu, \"load_address\": \"0x%04X\", \"mapped_header\": %u, \"banked\": %s, "
               "\"bank_size\": %u, ",
               static_cast<unsigned long long>(rom.payload_size), s.load_address, s.mapped_header,
               s.banked ? "true" : "false", s.bank_size);
  std::fputs("\"bank_addresses\": [", out);
  for (size_t b = 0; b < s.bank_addresses.size(); ++b)
    std::fprintf(out, "%s\"0x%04X\"", b > 0 ? ", " : "", s.bank_addresses[b]);
  std::fprintf(out, "], \"mirrored\": %s, \"base_confidence\": ", s.mirrored ? "true" : "false");
  WriteJsonNumber(out, s.base_confidence);
  std::fputs(",\n       \"entry_points\": [", out);
  for (size_t e = 0; e < s.entry_points.size(); ++e) {
    // Entry points are payload offsets. Unbanked, with load address 0x8000 and a mapped header of
    // 16, the window starts at 0x7FF0, so offset 0 maps to 0x7FF0 + 16 = 0x8000.
    std::fprintf(out, "%s{\"offset\": %u, \"address\": \"0x%04X\"}", e > 0 ? ", " : "", s.entry_points[e],
                 map.AddressOf(s.entry_points[e]));
  }
  // Clamped at zero: 120 code bytes against a payload of 100 give 0 data bytes, not a wrapped
  // difference.
  const uint64_t data = rom.payload_size > s.code_bytes ? rom.payload_size - s.code_bytes : 0;
  std::fprintf(out, "],\n       \"code_map\": {\"code_bytes\": %llu, \"data_bytes\": %llu, \"code_share\": ",
               static_cast<unsigned long long>(s.code_bytes), static_cast<unsigned long long>(data));
  // An empty payload reports a share of 0; dividing 0 by 0 would end up as null.
  WriteJsonNumber(out, rom.payload_size == 0 ? 0.0 : static_cast<double>(s.code_bytes) / rom.payload_size);
  std::fprintf(out, ", \"region_count\": %zu, \"regions\": [", s.code.size());
  // Pairs are payload offsets with the end exclusive.
  for (size_t r = 0; r < s.code.size(); ++r) std::fprintf(out, "%s[%u, %u]", r > 0 ? ", " : "", s.code[r].begin, s.code[r].end);
  std::fprintf(out, "]}}%s\n", last ? "" : ",");
}

}  // namespace

void WriteInductionObject(std::FILE* out, const InductionContext& c, bool more_follows) {
  if (!c.evidence) return;
  const EvidenceModel& model = *c.evidence;
  // Counted before writing, since the total precedes the array and tells the opcode loop which
  // element is last.
  int in_set = 0;
  int classes[3] = {};
  for (const OpcodeEvidence& op : model.opcodes) {
    if (!op.in_set) continue;
    ++in_set;
    // Any other class, an empty one included, counts as guessed, so the three counts add up to
    // in_set.
    ++classes[op.evidence_class == "confident" ? 0 : op.evidence_class == "probable" ? 1 : 2];
  }
  std::fputs("  \"induction\": {\n    \"mode\": \"evidence\",\n", out);
  std::fprintf(out, "    \"big_endian\": %s,\n    \"opcode_count\": %d,\n", model.big_endian ? "true" : "false", in_set);
  std::fprintf(out, "    \"evidence_classes\": {\"confident\": %d, \"probable\": %d, \"guessed\": %d},\n", classes[0],
               classes[1], classes[2]);
  std::fputs("    \"opcodes\": [\n", out);
  int written = 0;
  for (int b = 0; b < 256; ++b) {
    const OpcodeEvidence& op = model.opcodes[static_cast<size_t>(b)];
    if (op.in_set) WriteOpcode(out, b, op, ++written == in_set);
  }
  std::fputs("    ],\n    \"samples\": [\n", out);
  // Model samples and loaded samples pair up by index, so the shorter list sets the limit.
  const size_t samples = std::min(model.samples.size(), c.samples.size());
  for (size_t i = 0; i < samples; ++i) {
    if (c.samples[i]) WriteSample(out, i, *c.samples[i], model.samples[i], i + 1 == samples);
  }
  std::fputs("    ],\n    \"undecided\": [", out);
  for (size_t u = 0; u < model.undecided.size(); ++u) {
    std::fputs(u > 0 ? ", " : "", out);
    WriteJsonString(out, model.undecided[u].c_str(), model.undecided[u].size());
  }
  std::fprintf(out, "]\n  }%s\n", more_follows ? "," : "");
}
