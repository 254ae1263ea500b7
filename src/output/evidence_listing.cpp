#include "output/evidence_listing.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "output/evidence_terms.h"
#include "output/output_file.h"

namespace {

constexpr size_t kDataRowBytes = 8;    // bytes per .byte row
constexpr size_t kMinTextRun = 6;      // printable bytes in a row that make a .text row
constexpr size_t kTextRowChars = 48;   // characters per .text row
constexpr size_t kHexColumnBytes = 4;  // instruction bytes the hex column has room for
constexpr size_t kCommentColumn = 56;  // where the evidence-class comment starts
constexpr size_t kPathCapacity = 4096;
constexpr size_t kFlushBytes = 1 << 20;     // listing text held before it goes to the file
constexpr int32_t kMinGapInstructions = 3;  // instructions a data gap needs to be taken as code
constexpr const char* kGuessedClass = "guessed";
constexpr uint32_t kShortAddressLimit = 0xFFFF;
constexpr uint32_t kMediumAddressLimit = 0xFFFFFF;

enum ByteRole : uint8_t { kDataByte = 0, kStartByte = 1, kInsideByte = 2 };
enum LabelKind : uint8_t { kNoLabel = 0, kLocationLabel = 1, kSubroutineLabel = 2 };

void Append(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& text, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) text.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

// Printable bytes that can stand inside a quoted .text row without an escape.
bool IsTextByte(uint8_t b) { return b >= 0x20 && b <= 0x7E && b != '"' && b != '\\'; }

// One sample decoded with the model: the role of every byte and the labels.
class SampleListing {
 public:
  SampleListing(const EvidenceModel& model, const RomSample& rom, const SampleEvidence& sample)
      : model_(model), sample_(sample), bytes_(rom.payload()), size_(rom.payload_size), map_(sample, size_),
        roles_(size_, kDataByte), labels_(size_, kNoLabel), swept_(size_, 0) {}

  void Decode(ListingCounts& counts) {
    std::vector<uint64_t> work;
    for (uint32_t entry : sample_.entry_points)
      if (entry < size_) work.push_back(entry);
    Traverse(work);
    for (const CodeRegion& region : sample_.code) Sweep(region, work);
    Traverse(work);
    FillGaps(work);
    for (uint64_t i = 0; i < size_; ++i) {
      counts.instructions += roles_[i] == kStartByte;
      const bool code = roles_[i] != kDataByte;
      counts.data_bytes += !code;
      counts.swept_bytes += code && swept_[i];
      counts.traversed_bytes += code && !swept_[i];
      if (!Labelled(i)) continue;
      counts.subroutines += labels_[i] == kSubroutineLabel;
      counts.locations += labels_[i] == kLocationLabel;
    }
  }

  // Appends the listing to text. With flush, text is handed over whenever it
  // passes kFlushBytes, so that a large sample's listing (about nine bytes
  // of text per byte of the sample) is never held whole.
  void Render(std::string& text, const std::function<void(std::string&)>& flush) const {
    const std::vector<uint32_t>& entries = sample_.entry_points;
    uint64_t off = 0;
    while (off < size_) {
      if (off == 0 || (map_.banked() && map_.StartsBank(off))) {
        Append(text, "\n        .org $%0*X\n", AddressDigits(), map_.AddressOf(off));
      }
      if (std::find(entries.begin(), entries.end(), off) != entries.end()) text += "; entry point\n";
      if (Labelled(off)) text += "\n" + LabelName(off) + ":\n";
      if (roles_[off] == kStartByte) {
        off += RenderInstruction(off, text);
      } else {
        uint64_t end = off + 1;
        while (end < size_ && roles_[end] == kDataByte && !Labelled(end) && !map_.StartsBank(end) &&
               std::find(entries.begin(), entries.end(), end) == entries.end())
          ++end;
        RenderData(off, end, text);
        off = end;
      }
      if (flush && text.size() >= kFlushBytes) {
        flush(text);
        text.clear();
      }
    }
  }

  int AddressDigits() const {
    const uint32_t last = size_ == 0 ? 0 : map_.AddressOf(size_ - 1);
    return last > kMediumAddressLimit ? 8 : last > kShortAddressLimit ? 6 : 4;
  }

 private:
  // The instruction length at off, 0 when no instruction of the model fits there.
  int32_t LengthAt(uint64_t off) const {
    const OpcodeEvidence& op = model_.opcodes[bytes_[off]];
    if (!op.in_set) return 0;
    int32_t length = op.length;
    if (op.is_prefix && off + 1 < size_ && op.prefix_lengths[bytes_[off + 1]] != 0)
      length = op.prefix_lengths[bytes_[off + 1]];
    return length >= 1 && off + static_cast<uint64_t>(length) <= size_ ? length : 0;
  }

  // Whether the operand field lies inside the instruction; its value then.
  bool FieldValue(uint64_t off, int32_t length, uint32_t& value) const {
    const OpcodeEvidence& op = model_.opcodes[bytes_[off]];
    if (op.operand == OperandKind::kNone || op.operand_bytes < 1 || op.operand_offset < 1 ||
        op.operand_offset + op.operand_bytes > length)
      return false;
    const uint8_t* field = bytes_ + off + op.operand_offset;
    value = field[0];
    if (op.operand_bytes == 2) value = op.big_endian ? (value << 8 | field[1]) : (value | field[1] << 8);
    return true;
  }

  // The signed displacement of a relative field.
  int64_t RelativeShift(uint64_t off, uint32_t value) const {
    return model_.opcodes[bytes_[off]].operand_bytes == 2 ? static_cast<int16_t>(value) : static_cast<int8_t>(value);
  }

  // The payload offset a relative field points at (from the end of the
  // instruction), or -1 outside the payload.
  int64_t RelativeTarget(uint64_t off, int32_t length, uint32_t value) const {
    const int64_t target = static_cast<int64_t>(off) + length + RelativeShift(off, value);
    return target >= 0 && static_cast<uint64_t>(target) < size_ ? target : -1;
  }

  // Where a control transfer at off goes, or -1 when it has no resolvable target.
  int64_t TransferTarget(uint64_t off, int32_t length) const {
    const OpcodeEvidence& op = model_.opcodes[bytes_[off]];
    uint32_t value = 0;
    if (op.flow == FlowClass::kNone || op.flow == FlowClass::kReturn || !FieldValue(off, length, value)) return -1;
    if (op.operand == OperandKind::kRelative) return RelativeTarget(off, length, value);
    if (op.operand == OperandKind::kAbsolute) return map_.OffsetOf(value, off);
    return -1;
  }

  // Claims [off, off + length) for one instruction unless a byte of it is
  // taken already; notes its target's label.
  bool Claim(uint64_t off, int32_t length, bool swept) {
    for (int32_t k = 0; k < length; ++k)
      if (roles_[off + k] != kDataByte) return false;
    roles_[off] = kStartByte;
    for (int32_t k = 0; k < length; ++k) {
      if (k > 0) roles_[off + k] = kInsideByte;
      swept_[off + k] = swept;
    }
    const int64_t target = TransferTarget(off, length);
    if (target >= 0) {
      const LabelKind kind =
          model_.opcodes[bytes_[off]].flow == FlowClass::kCall ? kSubroutineLabel : kLocationLabel;
      labels_[target] = std::max<uint8_t>(labels_[target], kind);
    }
    return true;
  }

  // Decodes from every start on the work list, follows each transfer's
  // target and falls through everything but returns and jumps; stops where
  // it meets decoded bytes or a byte the model does not open.
  void Traverse(std::vector<uint64_t>& work) {
    while (!work.empty()) {
      uint64_t off = work.back();
      work.pop_back();
      while (off < size_ && roles_[off] == kDataByte) {
        const int32_t length = LengthAt(off);
        if (length == 0 || !Claim(off, length, false)) break;
        const FlowClass flow = model_.opcodes[bytes_[off]].flow;
        PushTarget(off, length, work);
        if (flow == FlowClass::kReturn || flow == FlowClass::kJump) break;
        off += length;
      }
    }
  }

  // Decodes the untouched stretches of a code region linearly; a byte no
  // instruction fits at stays data. The decoded transfers' targets go on the
  // work list.
  void Sweep(const CodeRegion& region, std::vector<uint64_t>& work) {
    const uint64_t end = std::min<uint64_t>(region.end, size_);
    for (uint64_t off = region.begin; off < end;) {
      const int32_t length = roles_[off] == kDataByte ? LengthAt(off) : 0;
      if (length > 0 && Claim(off, length, true)) {
        PushTarget(off, length, work);
        off += static_cast<uint64_t>(length);
      } else {
        ++off;
      }
    }
  }

  void PushTarget(uint64_t off, int32_t length, std::vector<uint64_t>& work) const {
    const int64_t target = TransferTarget(off, length);
    if (target >= 0 && roles_[target] == kDataByte) work.push_back(static_cast<uint64_t>(target));
  }

  // The end of the code a data gap at off holds, or off when it holds none:
  // decoded linearly, the gap must end in a return or jump, or run into an
  // instruction decoded already, after at least kMinGapInstructions
  // instructions of opcodes the evidence did not merely guess.
  uint64_t GapCodeEnd(uint64_t off) const {
    int32_t instructions = 0;
    for (uint64_t p = off; p < size_;) {
      if (roles_[p] != kDataByte) return roles_[p] == kStartByte && instructions >= kMinGapInstructions ? p : off;
      const int32_t length = LengthAt(p);
      const OpcodeEvidence& op = model_.opcodes[bytes_[p]];
      if (length == 0 || op.evidence_class == kGuessedClass) return off;
      for (int32_t k = 1; k < length; ++k)
        if (roles_[p + k] != kDataByte) return off;
      ++instructions;
      p += static_cast<uint64_t>(length);
      if (op.flow == FlowClass::kReturn || op.flow == FlowClass::kJump)
        return instructions >= kMinGapInstructions ? p : off;
    }
    return off;
  }

  // Code reached only through pointers mostly sits right after the end of
  // another routine: each data gap that directly follows code is decoded as
  // code when GapCodeEnd accepts it, and traversed from its targets.
  void FillGaps(std::vector<uint64_t>& work) {
    for (uint64_t off = 1; off < size_; ++off) {
      if (roles_[off] != kDataByte || roles_[off - 1] == kDataByte) continue;
      const uint64_t end = GapCodeEnd(off);
      for (uint64_t p = off; p < end;) {
        const int32_t length = LengthAt(p);
        Claim(p, length, true);
        PushTarget(p, length, work);
        p += static_cast<uint64_t>(length);
      }
      Traverse(work);
    }
  }

  bool Labelled(uint64_t off) const { return labels_[off] != kNoLabel && roles_[off] != kInsideByte; }

  std::string LabelName(uint64_t off) const {
    std::string name;
    Append(name, "%s_%0*X", labels_[off] == kSubroutineLabel ? "sub" : "loc", AddressDigits(), map_.AddressOf(off));
    if (map_.banked()) Append(name, "_b%llu", static_cast<unsigned long long>(map_.BankOf(off)));
    return name;
  }

  std::string Mnemonic(uint64_t off) const {
    const OpcodeEvidence& op = model_.opcodes[bytes_[off]];
    if (op.flow != FlowClass::kNone) return FlowTruthWord(op.flow);
    std::string name;
    Append(name, "op_%02X", bytes_[off]);
    if (op.is_prefix && off + 1 < size_) Append(name, "%02X", bytes_[off + 1]);
    return name;
  }

  std::string OperandText(uint64_t off, int32_t length) const {
    const OpcodeEvidence& op = model_.opcodes[bytes_[off]];
    uint32_t value = 0;
    std::string text;
    if (!FieldValue(off, length, value)) return text;
    const int digits = op.operand_bytes * 2;
    if (op.operand == OperandKind::kImmediate) {
      Append(text, "#$%0*X", digits, value);
      return text;
    }
    const int64_t target = op.operand == OperandKind::kRelative ? RelativeTarget(off, length, value)
                                                                 : map_.OffsetOf(value, off);
    if (target >= 0 && op.flow != FlowClass::kNone && Labelled(static_cast<uint64_t>(target))) {
      return LabelName(static_cast<uint64_t>(target));
    }
    if (op.operand == OperandKind::kAbsolute) {
      Append(text, "$%0*X", digits, value);
    } else if (target >= 0) {
      Append(text, "$%0*X", AddressDigits(), map_.AddressOf(static_cast<uint64_t>(target)));
    } else {
      Append(text, "*%+lld", static_cast<long long>(RelativeShift(off, value) + length));
    }
    return text;
  }

  // Pads the line to the comment column and ends it with the comment.
  static void EndLine(std::string& text, size_t line_start, const char* comment) {
    const size_t used = text.size() - line_start;
    text.append(used < kCommentColumn ? kCommentColumn - used : 1, ' ');
    Append(text, "; %s\n", comment);
  }

  uint64_t RenderInstruction(uint64_t off, std::string& text) const {
    const int32_t length = LengthAt(off);
    const size_t line_start = text.size();
    Append(text, "    %0*X  ", AddressDigits(), map_.AddressOf(off));
    std::string hex;
    for (int32_t k = 0; k < length; ++k) Append(hex, "%02X ", bytes_[off + k]);
    hex.resize(std::max(hex.size(), kHexColumnBytes * 3), ' ');
    text += hex + " ";
    std::string mnemonic = Mnemonic(off);
    mnemonic.resize(std::max<size_t>(mnemonic.size(), 8), ' ');
    text += mnemonic + OperandText(off, length);
    const std::string& evidence_class = model_.opcodes[bytes_[off]].evidence_class;
    EndLine(text, line_start, evidence_class.empty() ? "guessed" : evidence_class.c_str());
    return static_cast<uint64_t>(length);
  }

  void RenderRow(uint64_t off, const std::string& body, const char* comment, std::string& text) const {
    const size_t line_start = text.size();
    Append(text, "    %0*X  ", AddressDigits(), map_.AddressOf(off));
    text.append(kHexColumnBytes * 3 + 1, ' ');
    text += body;
    EndLine(text, line_start, comment);
  }

  size_t TextRunAt(uint64_t off, uint64_t end) const {
    uint64_t q = off;
    while (q < end && IsTextByte(bytes_[q])) ++q;
    return static_cast<size_t>(q - off);
  }

  // Data bytes [begin, end) as .text rows where they are printable for long
  // enough, as .byte rows elsewhere.
  void RenderData(uint64_t begin, uint64_t end, std::string& text) const {
    for (uint64_t off = begin; off < end;) {
      const size_t run = TextRunAt(off, end);
      if (run >= kMinTextRun) {
        const size_t chars = std::min(run, kTextRowChars);
        RenderRow(off, ".text   \"" + std::string(reinterpret_cast<const char*>(bytes_ + off), chars) + "\"", "text",
                  text);
        off += chars;
        continue;
      }
      uint64_t row_end = off + 1;
      while (row_end < end && row_end - off < kDataRowBytes && TextRunAt(row_end, end) < kMinTextRun) ++row_end;
      std::string body = ".byte   ";
      for (uint64_t k = off; k < row_end; ++k) Append(body, "%s$%02X", k > off ? "," : "", bytes_[k]);
      RenderRow(off, body, "data", text);
      off = row_end;
    }
  }

  const EvidenceModel& model_;
  const SampleEvidence& sample_;
  const uint8_t* bytes_;
  uint64_t size_;
  AddressMap map_;
  std::vector<uint8_t> roles_;
  std::vector<uint8_t> labels_;
  std::vector<uint8_t> swept_;
};

std::string FileName(const char* path) {
  const std::string text(path, strnlen(path, sizeof RomSample::path));
  return std::filesystem::path(text).filename().string();
}

// A listing file name of sample index: its number and its file name with
// every character outside [A-Za-z0-9._-] replaced.
std::string ListingName(size_t index, const RomSample& rom) {
  std::string name;
  Append(name, "%03zu_", index);
  for (char ch : FileName(rom.path)) {
    const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                       ch == '.' || ch == '_' || ch == '-';
    name += plain ? ch : '_';
  }
  return name + ".asm";
}

// Builds the listing of sample index into text (see Render for flush).
void BuildListing(const InductionContext& c, size_t index, ListingCounts* counts, std::string& text,
                  const std::function<void(std::string&)>& flush) {
  if (!c.evidence || index >= c.samples.size() || index >= c.evidence->samples.size() || !c.samples[index]) return;
  const RomSample& rom = *c.samples[index];
  const SampleEvidence& sample = c.evidence->samples[index];
  SampleListing listing(*c.evidence, rom, sample);
  ListingCounts local;
  listing.Decode(local);
  if (counts) *counts = local;

  const int digits = listing.AddressDigits();
  text += "; ========================================\n";
  text += "; Ostrix ISA Induction Engine - Assembly Output\n";
  text += "; Induction: evidence\n";
  // A control character (a line end) in the name would end the comment: the
  // rest of the name would be read as source.
  std::string name = FileName(rom.path);
  for (char& ch : name)
    if (static_cast<unsigned char>(ch) < 32 || ch == 127) ch = ' ';
  Append(text, "; Sample %zu: %s (%llu bytes)\n", index, name.c_str(),
         static_cast<unsigned long long>(rom.payload_size));
  Append(text, "; Load address: $%0*X", digits, sample.load_address);
  if (sample.banked) Append(text, ", %zu banks of %u bytes", sample.bank_addresses.size(), sample.bank_size);
  if (sample.mirrored) text += ", mirrored";
  text += "\n; Entry points:";
  const AddressMap map(sample, rom.payload_size);
  for (uint32_t entry : sample.entry_points)
    if (entry < rom.payload_size) Append(text, " $%0*X", digits, map.AddressOf(entry));
  Append(text, "\n; Instructions: %lld (traversal %lld bytes, linear sweep %lld bytes); data: %lld bytes\n",
         static_cast<long long>(local.instructions), static_cast<long long>(local.traversed_bytes),
         static_cast<long long>(local.swept_bytes), static_cast<long long>(local.data_bytes));
  Append(text, "; Labels: %lld sub_ (call targets), %lld loc_ (jump and branch targets)\n",
         static_cast<long long>(local.subroutines), static_cast<long long>(local.locations));
  text += "; Columns: address, bytes, instruction; the comment gives the opcode's evidence class\n";
  text += ";          (confident, probable or guessed), or data / text for bytes no instruction covers\n";
  text += "; ========================================\n";
  listing.Render(text, flush);
}

// Writes the listing of sample index to run_dir/name as it is built.
bool WriteListing(const InductionContext& c, size_t index, const std::string& run_dir, const std::string& name) {
  OutputFile file(run_dir, name.c_str(), kPathCapacity);
  std::string text;
  BuildListing(c, index, nullptr, text, [&file](std::string& part) { file.Write(part.data(), part.size()); });
  file.Write(text.data(), text.size());
  return file.Close();
}

}  // namespace

std::string EvidenceListingText(const InductionContext& c, size_t index, ListingCounts* counts) {
  std::string text;
  BuildListing(c, index, counts, text, nullptr);
  return text;
}

bool GenerateEvidenceAssembly(const InductionContext& c, const std::string& run_dir) {
  if (run_dir.empty()) return false;
  bool ok = WriteListing(c, 0, run_dir, "output.asm");
  if (ok) std::printf("  Assembly: %s/output.asm\n", run_dir.c_str());
  if (!c.list_every_sample) return ok;
  std::error_code error;
  std::filesystem::create_directories(run_dir + "/listings", error);
  size_t written = 0;
  for (size_t i = 0; i < c.samples.size(); ++i) {
    if (!c.samples[i]) continue;
    const bool done = WriteListing(c, i, run_dir, "listings/" + ListingName(i, *c.samples[i]));
    written += done;
    ok &= done;
  }
  std::printf("  Listings: %zu files in %s/listings\n", written, run_dir.c_str());
  return ok;
}
