/*
 * Groups the opcode table by operand layout, then turns the groups into a list of named modes in
 * the context. A first pass compares each entry with the layouts collected so far and either
 * counts it there or opens a new one. A second pass walks the layouts in order of first
 * appearance, builds a name and a syntax from the operand types, and appends names not yet listed
 * until the list is full. If that yields nothing, a fixed list takes its place.
 */
#include "opcodes/addressing_mode.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr size_t kModeTextMax = 63;  // characters of a mode name or syntax
constexpr size_t kModePieceMax = 31;  // characters of one operand's piece of it

// Distance of an entry from a layout: a different opcode pattern length,
// instruction length or operand count puts it far away; each operand of
// another type or width adds. An entry joins the nearest layout closer than
// kJoinDistance, so any type or width difference opens a new layout.
constexpr double kPatternDistance = 100.0;
constexpr double kLengthDistance = 50.0;
constexpr double kOperandCountDistance = 30.0;
constexpr double kTypeDistance = 10.0;
constexpr double kWidthDistance = 5.0;
constexpr double kJoinDistance = 5.0;

const char* TypeName(int32_t type) {
  switch (type) {
    case kOperandRegister: return "Register";
    case kOperandImmediate: return "Immediate";
    case kOperandAddress: return "Absolute";
    case kOperandRegisterIndirect: return "Register Indirect";
    case kOperandIndexed: return "Indexed";
    case kOperandRelative: return "PC-Relative";
    default: return "Unknown";
  }
}

const char* TypeSyntax(int32_t type, int32_t width) {
  switch (type) {
    case kOperandRegister: return "R";
    case kOperandImmediate: return "#imm";
    case kOperandAddress: return width < 16 ? "addr8" : "addr16";
    case kOperandRegisterIndirect: return "[R]";
    case kOperandIndexed: return "[R+off]";
    case kOperandRelative: return "rel";
    default: return "?";
  }
}

// Bounds the loops to the four slots of a LayoutSignature; a negative count compares no fields.
int32_t ComparedFields(int32_t operand_count) { return std::clamp(operand_count, 0, 4); }

// Appends a piece (cut to kModePieceMax characters) while the whole text
// stays within kModeTextMax.
void AppendPiece(std::string& text, const std::string& piece) {
  // Four "Register Indirect" operands show both limits: three take 17 + 18 + 18 = 53 characters,
  // so the fourth piece keeps only its first 10.
  const std::string cut = piece.substr(0, kModePieceMax);
  if (text.size() < kModeTextMax) text += cut.substr(0, kModeTextMax - text.size());
}

// Writes at the current count without checking it, so the caller must make sure there is room.
void AppendMode(InductionContext& context, const char* name, const char* syntax) {
  SetText(context.addr_mode_names[context.addr_mode_count], "%s", name);
  SetText(context.addr_mode_syntax[context.addr_mode_count], "%s", syntax);
  ++context.addr_mode_count;
}

bool ModeListed(const InductionContext& context, const std::string& name) {
  for (int32_t m = 0; m < context.addr_mode_count; ++m) {
    if (name == context.addr_mode_names[m]) return true;
  }
  return false;
}

}  // namespace

// The early returns run from the opcode pattern to the operand count, so the field loop only sees
// entries with equal counts. One operand differing in width alone gives 5, in type and width 15.
double LayoutDistance(const LayoutSignature& signature, const OpcodeInfo& info) {
  if (signature.opcode_byte_count != info.opcode_byte_count) return kPatternDistance;
  if (signature.length != info.length) return kLengthDistance;
  if (signature.operand_count != info.operand_count) return kOperandCountDistance;
  double distance = 0.0;
  for (int32_t f = 0; f < ComparedFields(info.operand_count); ++f) {
    if (signature.types[f] != info.operands[f].type) distance += kTypeDistance;
    if (signature.widths[f] != info.operands[f].bit_width) distance += kWidthDistance;
  }
  return distance;
}

bool InduceAddressingModes(InductionContext& context) {
  // Leaves before the count is reset, so an empty table keeps the earlier mode list.
  if (context.opcodes.size() == 0) return false;

  std::vector<LayoutSignature> signatures;
  signatures.reserve(static_cast<size_t>(std::max(context.opcodes.size(), 0)));
  for (int32_t i = 0; i < context.opcodes.size(); ++i) {
    const OpcodeInfo* info = &context.opcodes[i];
    if (!info) continue;
    LayoutSignature* winner = nullptr;
    double best = 0.0;
    for (LayoutSignature& signature : signatures) {
      const double d = LayoutDistance(signature, *info);
      // The strict comparison lets the earliest layout win a tie.
      if (!winner || d < best) {
        winner = &signature;
        best = d;
      }
    }
    // The smallest nonzero distance is 5, which is not below kJoinDistance, so only a distance of
    // 0 joins. The collected layouts therefore all differ from one another.
    if (winner && best < kJoinDistance) {
      ++winner->members;
      continue;
    }
    LayoutSignature signature;
    signature.opcode_byte_count = info->opcode_byte_count;
    signature.length = info->length;
    signature.operand_count = info->operand_count;
    for (int32_t f = 0; f < ComparedFields(info->operand_count); ++f) {
      signature.types[f] = info->operands[f].type;
      signature.widths[f] = info->operands[f].bit_width;
    }
    signature.members = 1;
    signature.first_index = i;
    signatures.push_back(signature);
  }

  context.addr_mode_count = 0;
  for (const LayoutSignature& signature : signatures) {
    // Layouts are taken in table order, so once the list is full the ones seen later are dropped.
    if (context.addr_mode_count >= kMaxAddrModes) break;
    if (signature.members < 1) continue;
    std::string name;
    std::string syntax;
    if (signature.operand_count == 0) {
      name = "Implied";
      syntax = "--";
    } else if (signature.operand_count == 1) {
      name = TypeName(signature.types[0]);
      syntax = TypeSyntax(signature.types[0], signature.widths[0]);
    } else if (signature.operand_count >= 2) {
      for (int32_t f = 0; f < ComparedFields(signature.operand_count); ++f) {
        AppendPiece(name, std::string(f > 0 ? "+" : "") + TypeName(signature.types[f]));
        AppendPiece(syntax, std::string(f > 0 ? ", " : "") + TypeSyntax(signature.types[f], signature.widths[f]));
      }
    } else {
      continue;  // a negative operand count names no layout
    }
    // Only names are compared, so layouts differing just in width or length collapse into one mode
    // with the syntax of the first. After an 8-bit Absolute operand has listed "addr8", a 16-bit
    // one adds nothing.
    if (!ModeListed(context, name)) AppendMode(context, name.c_str(), syntax.c_str());
  }

  // Reached when no layout could be named, for instance when every entry has a negative operand
  // count. No width is known here, so Absolute gets the plain "addr".
  if (context.addr_mode_count == 0) {
    static const char* const kStandard[7][2] = {
        {"Implied", "--"},           {"Register", "R"},    {"Immediate", "#imm"},   {"Absolute", "addr"},
        {"Register Indirect", "[R]"}, {"Indexed", "[R+off]"}, {"PC-Relative", "rel"},
    };
    for (const auto& mode : kStandard) AppendMode(context, mode[0], mode[1]);
  }
  return true;
}
