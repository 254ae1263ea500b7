#pragma once

// Words and address arithmetic the evidence-mode writers share: the names of
// the control-flow and operand classes, and where the model placed a sample.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "context/evidence_model.h"
#include "output/json_report.h"

// The word a report uses for a control-flow class.
inline const char* FlowWord(FlowClass flow) {
  switch (flow) {
    case FlowClass::kReturn: return "return";
    case FlowClass::kCall: return "call";
    case FlowClass::kJump: return "jump";
    case FlowClass::kBranch: return "branch";
    case FlowClass::kNone: break;
  }
  return "other";
}

// The control-flow class as a truth table spells it ("cf").
inline const char* FlowTruthWord(FlowClass flow) {
  switch (flow) {
    case FlowClass::kReturn: return "ret";
    case FlowClass::kCall: return "call";
    case FlowClass::kJump: return "jmp";
    case FlowClass::kBranch: return "jcc";
    case FlowClass::kNone: break;
  }
  return "other";
}

inline const char* OperandWord(OperandKind kind) {
  switch (kind) {
    case OperandKind::kImmediate: return "immediate";
    case OperandKind::kAbsolute: return "absolute";
    case OperandKind::kRelative: return "relative";
    case OperandKind::kNone: break;
  }
  return "none";
}

// Writes a number for JSON: a value that is not finite becomes null.
inline void WriteJsonNumber(std::FILE* out, double value, const char* format = "%.4f") {
  if (std::isfinite(value)) {
    std::fprintf(out, format, value);
  } else {
    std::fputs("null", out);
  }
}

// Writes a prefix's total length per second byte seen after it as
// {key: length, ...}, each second byte written by key_format (a Python or a
// JSON key); the prefix's own length stands for the second bytes not listed.
inline void WritePrefixLengths(std::FILE* out, const OpcodeEvidence& op, const char* key_format) {
  std::fputc('{', out);
  bool first = true;
  for (size_t y = 0; y < op.prefix_lengths.size(); ++y) {
    if (op.prefix_lengths[y] == 0) continue;
    if (!first) std::fputs(", ", out);
    std::fprintf(out, key_format, static_cast<unsigned>(y));
    std::fprintf(out, ": %d", op.prefix_lengths[y]);
    first = false;
  }
  std::fputc('}', out);
}

// Writes an opcode's evidence as JSON members, "occurrences" to
// "evidence_class", each followed by ", " but the last.
inline void WriteEvidenceMembers(std::FILE* out, const OpcodeEvidence& ev) {
  std::fprintf(out, "\"occurrences\": %lld, \"hit_rate\": ", static_cast<long long>(ev.occurrences));
  WriteJsonNumber(out, ev.hit_rate);
  std::fputs(", \"chance_rate\": ", out);
  WriteJsonNumber(out, ev.chance_rate);
  std::fputs(", \"z_score\": ", out);
  WriteJsonNumber(out, ev.z_score, "%.2f");
  std::fputs(", \"barrier_share\": ", out);
  WriteJsonNumber(out, ev.barrier_share);
  std::fputs(", \"likelihood_gain\": ", out);
  WriteJsonNumber(out, ev.likelihood_gain, "%.2f");
  std::fputs(", \"confidence\": ", out);
  WriteJsonNumber(out, ev.confidence);
  std::fputs(", \"evidence_class\": ", out);
  WriteJsonString(out, ev.evidence_class.c_str(), ev.evidence_class.size());
}

// Where the model placed a sample: payload offsets to addresses and back.
// Windows hold chunks of the ROM, which may begin with a header before the
// payload. An address seen from an offset resolves first in that offset's own
// window, then in the mirror of a single window, then in the one bank that
// alone maps it, the same order the evidence engine resolves operands in.
class AddressMap {
 public:
  AddressMap(const SampleEvidence& sample, uint64_t size)
      : size_(size), lead_(sample.mapped_header), mirrored_(sample.mirrored) {
    if (sample.banked && sample.bank_size > 0 && !sample.bank_addresses.empty()) {
      chunk_ = sample.bank_size;
      windows_ = sample.bank_addresses;
    } else {
      chunk_ = std::max<uint64_t>(size + lead_, 1);
      windows_ = {sample.load_address - static_cast<uint32_t>(lead_)};
    }
  }

  bool banked() const { return windows_.size() > 1; }
  uint64_t BankOf(uint64_t offset) const { return std::min<uint64_t>((offset + lead_) / chunk_, windows_.size() - 1); }
  // Whether a window begins at this payload offset.
  bool StartsBank(uint64_t offset) const { return (offset + lead_) % chunk_ == 0; }

  uint32_t AddressOf(uint64_t offset) const {
    const uint64_t bank = BankOf(offset);
    return static_cast<uint32_t>(windows_[bank] + (offset + lead_ - bank * chunk_));
  }

  // The payload offset of address seen from offset from, or -1.
  int64_t OffsetOf(uint32_t address, uint64_t from) const {
    const uint64_t own = BankOf(from);
    if (address >= windows_[own] && address - windows_[own] < chunk_) return Inside(own * chunk_ + address - windows_[own]);
    if (!banked()) {
      if (mirrored_ && address >= windows_[0] + chunk_ && address - windows_[0] < 2 * chunk_)
        return Inside(address - windows_[0] - chunk_);
      return -1;
    }
    int64_t found = -1;
    for (uint64_t b = 0; b < windows_.size(); ++b) {
      if (address < windows_[b] || address - windows_[b] >= chunk_) continue;
      if (found >= 0) return -1;
      found = static_cast<int64_t>(b * chunk_ + address - windows_[b]);
    }
    return found >= 0 ? Inside(static_cast<uint64_t>(found)) : -1;
  }

 private:
  // The payload offset of a ROM offset, or -1 in the header or past the end.
  int64_t Inside(uint64_t rom_offset) const {
    return rom_offset >= lead_ && rom_offset - lead_ < size_ ? static_cast<int64_t>(rom_offset - lead_) : -1;
  }

  uint64_t size_ = 0;
  uint64_t lead_ = 0;
  bool mirrored_ = false;
  uint64_t chunk_ = 1;
  std::vector<uint32_t> windows_;
};
