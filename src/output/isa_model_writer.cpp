/*
 * Exports the induced opcode table as a JSON model keyed by first byte. WriteIsaModel first
 * reduces the table to at most one entry per byte value, counts the entries, and then writes them
 * in rising byte order through WriteEntry, joining each with the evidence stored for the same
 * byte. The count is needed up front, for the header and for leaving the comma off the last entry.
 */
#include "output/isa_model_writer.h"

#include <array>
#include <set>

#include "output/evidence_terms.h"
#include "output/json_report.h"
#include "output/output_file.h"

namespace {

constexpr size_t kPathCapacity = 512;
constexpr int kFirstBytes = 256;

// The truth-table class of a category: the transfers by name, all else other.
const char* TruthClassOf(int32_t category) {
  switch (category) {
    case kCatReturn: return "ret";
    case kCatCall: return "call";
    case kCatJump: return "jmp";
    case kCatBranch: return "jcc";
    default: return "other";
  }
}

void WriteEntry(std::FILE* out, const OpcodeInfo& info, const OpcodeEvidence& ev, bool last) {
  std::fprintf(out, "    {\"hex\": \"0x%02X\", \"official\": true, \"mnemonic\": ", info.opcode_bytes[0]);
  const std::string mnemonic = FieldText(info.mnemonic);
  WriteJsonString(out, mnemonic.c_str(), mnemonic.size());
  std::fprintf(out, ", \"length\": %d, \"length_alt\": [", info.length);
  // The set sorts the alternative lengths and drops repeats. For a prefix of length 2 with
  // recorded lengths 0, 4, 3, 2, 4 the list becomes [3, 4]: 0 and the entry's own length are
  // skipped.
  std::set<int> others;
  if (ev.is_prefix) {
    for (uint8_t l : ev.prefix_lengths)
      if (l != 0 && l != info.length) others.insert(l);
  }
  bool first = true;
  for (int l : others) {
    std::fprintf(out, "%s%d", first ? "" : ", ", l);
    first = false;
  }
  std::fprintf(out, "], \"cf\": \"%s\",\n     \"operand\": \"%s\", \"operand_offset\": %d, \"operand_bytes\": %d, ",
               TruthClassOf(info.category), OperandWord(ev.operand), ev.operand_offset, ev.operand_bytes);
  std::fprintf(out, "\"big_endian\": %s, ", ev.big_endian ? "true" : "false");
  // The text so far ends in a comma, so valid JSON needs at least one member from this call and no
  // comma after its last one.
  WriteEvidenceMembers(out, ev);
  std::fprintf(out, "}%s\n", last ? "" : ",");
}

}  // namespace

bool WriteIsaModel(const InductionContext& c, const std::string& run_dir) {
  // Without evidence there is nothing to join to the entries, so the function returns before any
  // file is created.
  if (run_dir.empty() || !c.evidence) return false;
  OutputFile file(run_dir, "isa_model.json", kPathCapacity);
  if (!file.is_open()) return file.Close();
  std::FILE* out = file.stream();

  // The entries a truth-table score reads: one per listed first byte, the
  // table's own entry for that byte.
  std::array<const OpcodeInfo*, kFirstBytes> entries{};
  // Several opcodes may share a first byte; they all fill the same slot with the same lookup
  // result, so the byte is counted once.
  for (const OpcodeInfo& info : c.opcodes)
    if (info.opcode_byte_count >= 1) entries[info.opcode_bytes[0]] = c.opcodes.ForByte(info.opcode_bytes[0]);
  int count = 0;
  for (const OpcodeInfo* info : entries) count += info != nullptr;

  std::fputs("{\n  \"isa\": \"induced\",\n", out);
  std::fprintf(out, "  \"cpu\": \"induced by evidence from %d samples\",\n", c.sample_count);
  std::fprintf(out, "  \"official_count\": %d,\n  \"opcodes\": [\n", count);
  int written = 0;
  for (int b = 0; b < kFirstBytes; ++b) {
    // The evidence is indexed by byte value, not by table position. The entry whose running number
    // reaches count is the last and gets no comma.
    if (entries[b]) WriteEntry(out, *entries[b], c.evidence->opcodes[b], ++written == count);
  }
  std::fputs("  ]\n}\n", out);
  if (!file.Close()) return false;
  std::printf("  ISA model: %s\n", file.path().c_str());
  return true;
}
