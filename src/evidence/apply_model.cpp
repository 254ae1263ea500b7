/*
 * Turns per-opcode evidence into the context's opcode table and length limits. One pass over the
 * 256 byte values maps flow class, operand kind and prefix flag through the small lookup helpers
 * and adds an entry for each opcode in the set. The same pass tracks the shortest and longest
 * instruction, stored once the loop ends.
 */
#include "evidence/apply_model.h"

#include <algorithm>

namespace {

int32_t CategoryOf(FlowClass flow) {
  switch (flow) {
    case FlowClass::kReturn: return kCatReturn;
    case FlowClass::kCall: return kCatCall;
    case FlowClass::kJump: return kCatJump;
    case FlowClass::kBranch: return kCatBranch;
    case FlowClass::kNone: break;
  }
  return kCatUnclassified;
}

// The flow class wins over the prefix flag: "PFX" is given only to a prefix without control flow.
const char* MnemonicOf(const OpcodeEvidence& op) {
  switch (op.flow) {
    case FlowClass::kReturn: return "RET";
    case FlowClass::kCall: return "CALL";
    case FlowClass::kJump: return "JMP";
    case FlowClass::kBranch: return "Bcc";
    case FlowClass::kNone: break;
  }
  return op.is_prefix ? "PFX" : "op";
}

int32_t OperandTypeOf(OperandKind kind) {
  switch (kind) {
    case OperandKind::kAbsolute: return kOperandAddress;
    case OperandKind::kRelative: return kOperandRelative;
    case OperandKind::kImmediate: return kOperandImmediate;
    case OperandKind::kNone: break;
  }
  return kOperandUnresolved;
}

}  // namespace

void ApplyEvidenceModel(const EvidenceModel& model, InductionContext& context) {
  context.opcodes.Clear();
  int32_t shortest = 0, longest = 0;
  for (int x = 0; x < 256; ++x) {
    const OpcodeEvidence& op = model.opcodes[static_cast<size_t>(x)];
    if (!op.in_set) continue;
    OpcodeInfo info;
    info.opcode_bytes[0] = static_cast<uint8_t>(x);
    info.opcode_byte_count = 1;
    info.length = op.length;
    info.category = CategoryOf(op.flow);
    SetText(info.mnemonic, "%s", MnemonicOf(op));
    info.confidence = op.confidence;
    // The 64-bit count is capped at INT32_MAX, since a plain cast could turn a large count
    // negative.
    info.occurrences = static_cast<int32_t>(std::min<int64_t>(op.occurrences, INT32_MAX));
    if (op.operand != OperandKind::kNone && op.operand_bytes > 0) {
      info.operand_count = 1;
      OperandField& field = info.operands[0];
      field.type = OperandTypeOf(op.operand);
      // Evidence counts bytes, the field counts bits: offset 1 with 2 operand bytes gives bit
      // offset 8 and width 16.
      field.bit_offset = op.operand_offset * 8;
      field.bit_width = op.operand_bytes * 8;
      field.confidence = op.confidence;
      SetText(field.name, "%s", op.operand == OperandKind::kImmediate ? "imm" : op.big_endian ? "target_be" : "target");
    }
    context.opcodes.Add(info);
    int32_t low = op.length, high = op.length;
    // A prefix widens the range by its nonzero prefix lengths; a zero must be skipped or it would
    // become the minimum.
    if (op.is_prefix) {
      for (uint8_t l : op.prefix_lengths) {
        if (l == 0) continue;
        low = std::min<int32_t>(low, l);
        high = std::max<int32_t>(high, l);
      }
    }
    // Zero means no opcode has been seen yet, so the first one sets the minimum.
    shortest = shortest == 0 ? low : std::min(shortest, low);
    longest = std::max(longest, high);
  }
  // An empty set leaves both limits at 1, which also reads as fixed length.
  if (shortest == 0) shortest = longest = 1;
  context.min_instr_len = shortest;
  context.max_instr_len = longest;
  context.is_fixed_length = shortest == longest;
}
