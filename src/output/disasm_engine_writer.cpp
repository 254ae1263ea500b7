#include "output/disasm_engine_writer.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "output/embedded_assets.h"
#include "output/evidence_terms.h"
#include "output/output_file.h"

namespace {

// Maps the numeric operand type to the name the script uses. The range check must keep step with
// the table: 0 to 5 index its six names, and a negative or larger value gives "unknown" instead of
// a read past the end.
const char* OperandTypeName(int32_t type) {
  static const char* const kNames[] = {"reg", "imm", "addr", "indirect", "indexed", "pc_rel"};
  if (type < 0 || type > 5) return "unknown";
  return kNames[type];
}

// Asset text with every line end as "\n" (a CR LF pair or a lone CR becomes
// one line feed), as the program's other lines are written.
std::string AssetText(std::string_view name) {
  const std::string_view text = EmbeddedAsset(name);
  std::string lines;
  lines.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      lines += '\n';
      // Steps onto the line feed of a CR LF pair, and the loop's own increment then passes it, so
      // "a\r\nb" becomes "a\nb" with one line end. The bound check covers a carriage return that
      // is the last character.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      lines += text[i];
    }
  }
  return lines;
}

// The program's fixed text: head.py opens the program (interpreter line,
// imports, fixed tables) before the induced tables; every other asset follows
// them in name order. An asset that does not end in a line end gets one, so
// that two files never run into one line.
constexpr std::string_view kHeadAsset = "head.py";

void WriteAsset(std::string_view name, std::FILE* out) {
  std::string text = AssetText(name);
  // An empty asset stays empty, since back() needs at least one character and a lone line end
  // would only add a blank line.
  if (!text.empty() && text.back() != '\n') text += '\n';
  std::fwrite(text.data(), 1, text.size(), out);
}

// The region kinds (colour, legend text, short name) and the resource type
// names, so the viewer draws and names them as the engine defines them.
void WriteVocabularies(std::FILE* out) {
  std::fputs("REGION_KINDS = {\n", out);
  for (const RegionKindSpelling& kind : RegionKinds())
    std::fprintf(out, "    %d: (\"%s\", \"%s\", \"%s\"),\n", kind.code, kind.color, kind.legend, kind.short_name);
  std::fputs("}\n\n", out);
  std::fputs("RESOURCE_TYPE_NAMES = {\n", out);
  for (const ResourceTypeName& type : ResourceTypes()) std::fprintf(out, "    %d: \"%s\",\n", type.code, type.name);
  std::fputs("}\n\n", out);
}

// Writes one dictionary entry per induced opcode, keyed by its first opcode byte. Python keeps the
// last entry when a dictionary literal repeats a key, so of two opcodes with the same first byte
// the later one counts in the viewer.
void WriteOpcodeTable(const InductionContext& c, std::FILE* out) {
  std::fputs("OPCODE_TABLE = {\n", out);
  const size_t slots = c.opcodes.size();
  for (size_t i = 0; i < slots; ++i) {
    const OpcodeInfo* op = &c.opcodes[i];
    std::fprintf(out, "    0x%02X: {\n", op->opcode_bytes[0]);
    std::fprintf(out, "        \"mnemonic\": \"%s\",\n", FieldText(op->mnemonic).c_str());
    std::fprintf(out, "        \"length\": %d,\n", op->length);
    std::fprintf(out, "        \"category\": \"%s\",\n", SpellingOf(op->category).script_name);
    std::fputs("        \"operands\": [", out);
    for (int k = 0; k < OperandCount(*op); ++k) {
      const OperandField& f = op->operands[k];
      // The separator goes before each operand but the first, so an opcode without operands yields
      // a plain [].
      if (k > 0) std::fputs(", ", out);
      std::fprintf(out, "{\"type\": \"%s\", \"width\": %d, \"offset\": %d}", OperandTypeName(f.type), f.bit_width,
                   f.bit_offset);
    }
    std::fputs("],\n", out);
    std::fprintf(out, "        \"confidence\": %.2f\n", op->confidence);
    std::fputs("    },\n", out);
  }
  std::fputs("}\n\n", out);
}

void WriteFunctions(const InductionContext& c, std::FILE* out) {
  std::fputs("FUNCTIONS = [\n", out);
  // The stored count is limited to 0..kMaxFunctions before it bounds the reads of func_start,
  // func_end and func_name.
  const int functions = std::clamp(c.function_count, 0, kMaxFunctions);
  int written = 0;
  for (int i = 0; i < functions && written < kMaxFunctions; ++i) {
    const int32_t start = static_cast<int32_t>(c.func_start[i]);
    // Drops functions whose start is zero or turns negative in the signed 32-bit cast; the script
    // gets no entry for them.
    if (start <= 0) continue;
    // Searches only the entries before i, so the first function with a given start wins. With
    // starts 100, 200, 100 the third is left out, along with its name and end.
    if (std::find(c.func_start, c.func_start + i, c.func_start[i]) != c.func_start + i) continue;
    const int32_t end = static_cast<int32_t>(c.func_end[i]);
    // An end at or before the start gives size 0 instead of a negative number, while end_addr is
    // still written as stored: start 100 and end 40 give size 0. The subtraction is done in long
    // long so that it cannot overflow 32 bits.
    const long long size = end > start ? static_cast<long long>(end) - start : 0;
    std::fprintf(out, "    {\"name\": \"%s\", \"addr\": %d, \"end_addr\": %d, \"size\": %lld},\n",
                 FieldText(c.func_name[i]).c_str(), start, end, size);
    ++written;
  }
  std::fputs("]\n\n", out);
}

// Turns the block map of sample 0 into [start, end, kind] runs, with neighbouring blocks of the
// same kind joined. With 256-byte blocks, the map 1, 1, 0, 1 becomes [0, 512, 1], [512, 768, 0],
// [768, 1024, 1]. Without a first sample or any blocks the list is written empty, so the name is
// still defined in the script.
void WriteCodeDataRegions(const InductionContext& c, std::FILE* out) {
  std::fputs("CODE_DATA_REGIONS = [\n", out);
  if (c.sample_count >= 1 && !c.samples.empty() && c.samples[0]) {
    const RomSample& s = *c.samples[0];
    // Takes the smaller of the stated count and the real map length, so that neither can lead the
    // loop past the end of block_map.
    const int64_t blocks = std::min<int64_t>(s.block_count, static_cast<int64_t>(s.block_map.size()));
    if (blocks > 0) {
      // The division rounds down: 1000 payload bytes in 3 blocks give a block size of 333, and the
      // last run ends at 999. The lower limit of 1 keeps runs from collapsing to zero width when
      // there are more blocks than payload bytes.
      const int64_t block_size = std::max<int64_t>(static_cast<int64_t>(s.payload_size) / blocks, 1);
      // Unlike the listing's regions, the last run ends at the block grid,
      // not at the payload size.
      auto write_run = [&](int64_t first_block, int64_t end_block, int kind) {
        std::fprintf(out, "    [%lld, %lld, %d],\n", static_cast<long long>(first_block * block_size),
                     static_cast<long long>(end_block * block_size), kind);
      };
      int64_t run_start = 0;
      // Any nonzero map value counts as kind 1, so different nonzero values do not split a run.
      int prev_kind = s.block_map[0] != 0 ? 1 : 0;
      for (int64_t b = 1; b < blocks; ++b) {
        const int kind = s.block_map[b] != 0 ? 1 : 0;
        if (kind != prev_kind) {
          write_run(run_start, b, prev_kind);
          run_start = b;
          prev_kind = kind;
        }
      }
      // The loop writes a run only when the kind changes, so the last run is still open here. With
      // a single block the loop body never runs and this call writes the only region.
      write_run(run_start, blocks, prev_kind);
    }
  }
  std::fputs("]\n\n", out);
}

void WriteResourceDataIntervals(const InductionContext& c, std::FILE* out) {
  const int resources = std::clamp(c.resource_count, 0, static_cast<int>(c.resources.size()));
  std::fputs("RESOURCE_DATA_INTERVALS = [\n", out);
  for (int i = 0; i < resources; ++i) {
    const ResourceRecord& r = c.resources[i];
    // Only resources with confidence of at least 0.85 and a positive size become data intervals;
    // WriteResourcesDetail lists the rest as well. The second number is the offset just past the
    // resource: offset 4096 with size 256 gives (4096, 4352).
    if (r.confidence >= 0.85 && r.size > 0) {
      std::fprintf(out, "    (%lld, %lld),\n", static_cast<long long>(r.offset),
                   static_cast<long long>(r.offset) + r.size);
    }
  }
  std::fputs("]\n\n", out);
}

void WriteResourcesDetail(const InductionContext& c, std::FILE* out) {
  const int resources = std::clamp(c.resource_count, 0, static_cast<int>(c.resources.size()));
  std::fputs("RESOURCES_DETAIL = [\n", out);
  for (int i = 0; i < resources; ++i) {
    const ResourceRecord& r = c.resources[i];
    char type_name[128];
    char desc[256];
    // Text that is too long for these buffers is cut, but never inside an escape, so the Python
    // string literal still closes properly.
    EscapePyString(type_name, sizeof type_name, FieldText(r.type_name));
    EscapePyString(desc, sizeof desc, FieldText(r.desc));
    std::fprintf(out,
                 "    {\"type_name\": \"%s\", \"res_type\": %d, \"offset\": %lld, \"size\": %d, \"confidence\": %.2f, "
                 "\"desc\": \"%s\"},\n",
                 type_name, r.res_type, static_cast<long long>(r.offset), r.size, r.confidence, desc);
  }
  std::fputs("]\n\n", out);
}

// The model's flow word as the viewer reads it ("none" for no class).
const char* FlowName(FlowClass flow) {
  switch (flow) {
    case FlowClass::kReturn: return "return";
    case FlowClass::kCall: return "call";
    case FlowClass::kJump: return "jump";
    case FlowClass::kBranch: return "branch";
    case FlowClass::kNone: break;
  }
  return "none";
}

// A file name as a Python bytes literal: names are bytes on this platform,
// in whatever encoding (or none) they were written, and the viewer compares
// them as bytes.
void WritePyBytes(const std::string& name, std::FILE* out) {
  std::fputs("b\"", out);
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 32 && c < 127 && c != '"' && c != '\\')
      std::fputc(c, out);
    else
      std::fprintf(out, "\\x%02X", c);
  }
  std::fputs("\"", out);
}

// The address the viewer shows the first byte it reads of a sample at: the
// viewer skips a header only when the container alone holds it (iNES), and
// reads a header the ROM holds (Game Boy) as the ROM's first bytes.
uint32_t ViewerBase(const SampleEvidence& sample) { return sample.load_address - sample.mapped_header; }

// The evidence model, written only in the evidence mode (the viewer's head
// defines EVIDENCE_MODEL = None for the classic mode). The viewer decodes
// with it: per opcode in the set its length, flow class, operand field
// (kind, first byte, size, byte order) and evidence class. A file of the
// corpus (its name's bytes and its size in "samples") opens where the model
// placed it: at its base address, or in its banks (each bank's window
// address) and mirror; any other file at the first sample's base.
void WriteEvidenceModel(const InductionContext& c, const EvidenceModel& model, std::FILE* out) {
  const uint32_t load = model.samples.empty() ? 0 : ViewerBase(model.samples.front());
  std::fputs("EVIDENCE_MODEL = {\n", out);
  std::fprintf(out, "    \"load_address\": 0x%04X,\n", load);
  std::fputs("    \"samples\": {\n", out);
  for (size_t s = 0; s < model.samples.size() && s < c.samples.size(); ++s) {
    if (!c.samples[s]) continue;
    const RomSample& rom = *c.samples[s];
    const SampleEvidence& sample = model.samples[s];
    std::fputs("        (", out);
    WritePyBytes(std::filesystem::path(FieldText(rom.path)).filename().string(), out);
    std::fprintf(out, ", %llu): ", static_cast<unsigned long long>(rom.file_size));
    const bool banked = sample.banked && sample.bank_size > 0 && !sample.bank_addresses.empty();
    if (!banked && !sample.mirrored) {
      std::fprintf(out, "0x%04X,\n", ViewerBase(sample));
      continue;
    }
    std::fprintf(out, "{\"address\": 0x%04X, \"bank_size\": %u, \"banks\": [",
                 banked ? sample.bank_addresses.front() : ViewerBase(sample), banked ? sample.bank_size : 0);
    for (size_t b = 0; banked && b < sample.bank_addresses.size(); ++b)
      std::fprintf(out, "%s0x%04X", b > 0 ? ", " : "", sample.bank_addresses[b]);
    std::fprintf(out, "], \"mirrored_size\": %llu},\n",
                 sample.mirrored ? static_cast<unsigned long long>(rom.payload_size + sample.mapped_header) : 0ULL);
  }
  std::fputs("    },\n", out);
  std::fprintf(out, "    \"big_endian\": %s,\n", model.big_endian ? "True" : "False");
  std::fputs("    \"opcodes\": {\n", out);
  for (size_t x = 0; x < model.opcodes.size(); ++x) {
    const OpcodeEvidence& op = model.opcodes[x];
    if (!op.in_set) continue;
    char evidence_class[64];
    EscapePyString(evidence_class, sizeof evidence_class, op.evidence_class);
    std::fprintf(out,
                 "        0x%02zX: {\"length\": %d, \"flow\": \"%s\", \"operand\": \"%s\", "
                 "\"operand_offset\": %d, \"operand_bytes\": %d, \"big_endian\": %s, "
                 "\"evidence_class\": \"%s\", \"confidence\": %.2f",
                 x, op.length, FlowName(op.flow), OperandWord(op.operand), op.operand_offset, op.operand_bytes,
                 op.big_endian ? "True" : "False", evidence_class, op.confidence);
    // a prefix decodes as the listing does: by its second byte
    if (op.is_prefix) {
      std::fputs(", \"prefix_lengths\": ", out);
      WritePrefixLengths(out, op, "0x%02X");
    }
    std::fputs("},\n", out);
  }
  std::fputs("    },\n}\n\n", out);
}

}  // namespace

void EscapePyString(char* out, size_t capacity, std::string_view text) {
  size_t pos = 0;
  // Demands room for two characters and the terminator on each pass, even when the next character
  // needs only one. A capacity of 4 therefore turns "abc" into "ab".
  for (size_t i = 0; i < text.size() && pos + 2 < capacity; ++i) {
    // The unsigned cast matters where char is signed: bytes from 128 up would otherwise be
    // negative, fail the test against 32 and be treated as control bytes. With it, UTF-8 text is
    // copied byte for byte.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    switch (c) {
      case '\\': escape = "\\\\"; break;
      case '"': escape = "\\\""; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      default: break;
    }
    if (escape != nullptr) {
      out[pos++] = escape[0];
      out[pos++] = escape[1];
    } else if (c >= 32) {
      out[pos++] = static_cast<char>(c);
    } else if (pos + 4 < capacity) {
      // Writes four characters and a terminator, which is why the branch asks for five free bytes.
      // pos moves on by four only, so the next character overwrites that terminator. A control
      // byte that does not fit is dropped and the loop goes on with the next one.
      std::snprintf(out + pos, capacity - pos, "\\x%02X", c);
      pos += 4;
    }
  }
  // The loop leaves pos below any nonzero capacity, so this test fails only for capacity 0, where
  // there is no byte to write.
  if (pos < capacity) out[pos] = '\0';
}

bool GenerateDisasmEngine(const InductionContext& c, const std::string& run_dir) {
  if (run_dir.empty()) return false;
  OutputFile file(run_dir, "disasm_engine.py", 512);
  if (!file.is_open()) return file.Close();
  std::FILE* out = file.stream();

  WriteAsset(kHeadAsset, out);
  WriteOpcodeTable(c, out);

  std::fputs("REGISTERS = [\n", out);
  for (int i = 0; i < std::min(c.reg_count, kMaxRegisters); ++i) {
    std::fprintf(out, "    {\"name\": \"%s\", \"width\": %d, \"index\": %d},\n", FieldText(c.reg_names[i].name).c_str(),
                 c.reg_width, i);
  }
  std::fputs("]\n\n", out);

  WriteResourceDataIntervals(c, out);

  std::fputs("SPECIAL_REGS = [", out);
  for (int i = 0; i < std::min(c.special_reg_count, kMaxSpecialRegisters); ++i) {
    if (i > 0) std::fputs(", ", out);
    std::fprintf(out, "\"%s\"", FieldText(c.special_reg_names[i]).c_str());
  }
  std::fputs("]\n\n", out);

  std::fputs("ADDR_MODES = [\n", out);
  for (int i = 0; i < std::min(c.addr_mode_count, kMaxAddrModes); ++i) {
    std::fprintf(out, "    {\"name\": \"%s\", \"syntax\": \"%s\"},\n", FieldText(c.addr_mode_names[i]).c_str(),
                 FieldText(c.addr_mode_syntax[i]).c_str());
  }
  std::fputs("]\n\n", out);

  std::fputs("ISA_INFO = {\n", out);
  std::fprintf(out, "    \"encoding\": \"%s\",\n", c.is_fixed_length ? "fixed" : "variable");
  std::fprintf(out, "    \"min_length\": %d,\n", c.min_instr_len);
  std::fprintf(out, "    \"max_length\": %d,\n", c.max_instr_len);
  std::fprintf(out, "    \"reg_count\": %d,\n", c.reg_count);
  std::fprintf(out, "    \"reg_width\": %d,\n", c.reg_width);
  std::fprintf(out, "    \"addr_mode_count\": %d,\n", c.addr_mode_count);
  std::fprintf(out, "    \"opcode_count\": %d,\n", c.opcodes.size());
  std::fprintf(out, "    \"confidence\": %.4f,\n", c.overall_confidence);
  std::fputs("}\n\n", out);

  WriteFunctions(c, out);

  std::fputs("RESOURCES = [\n", out);
  std::fprintf(out, "    {\"type\": \"Strings\", \"count\": %d},\n", c.data_ref_strings);
  std::fprintf(out, "    {\"type\": \"APU Registers\", \"count\": %d},\n", c.data_ref_apu);
  std::fprintf(out, "    {\"type\": \"Pattern Data\", \"count\": %d},\n", c.data_ref_pattern);
  std::fprintf(out, "    {\"type\": \"Total Refs\", \"count\": %d},\n", c.data_ref_total);
  std::fputs("]\n\n", out);

  WriteVocabularies(out);

  std::fputs("NAV_REGIONS = [\n", out);
  const int regions = std::clamp(c.nav_region_count, 0, static_cast<int>(c.nav_regions.size()));
  for (int i = 0; i < regions; ++i) {
    const NavRegion& r = c.nav_regions[i];
    std::fprintf(out, "    {\"start\": %d, \"end\": %d, \"color\": \"%s\"},\n", r.start, r.end,
                 SpellingOfRegionKind(r.kind).color);
  }
  std::fputs("]\n\n", out);

  WriteResourcesDetail(c, out);
  WriteCodeDataRegions(c, out);

  std::fprintf(out, "MAIN_FUNC_ADDR = %d\n\n", c.main_func_addr);
  if (c.evidence) WriteEvidenceModel(c, *c.evidence, out);

  for (std::string_view name : EmbeddedAssetNames()) {
    if (name != kHeadAsset) WriteAsset(name, out);
  }

  if (!file.Close()) return false;
  std::printf("  Disasm engine (GUI): %s\n", file.path().c_str());
  return true;
}
