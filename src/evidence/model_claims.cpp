/*
 * Keeps a full copy of the table's entries, then compares the table with that copy index by index
 * and writes back just the guarded fields that differ. Entries are paired by position, so a phase
 * that runs between the two calls must keep their order.
 */
#include "evidence/model_claims.h"

#include <algorithm>
#include <cstring>

namespace {

bool TransfersControl(int32_t category) {
  return category == kCatJump || category == kCatCall || category == kCatBranch || category == kCatReturn;
}

// Compares only the fields in use: leftovers past operand_count are no change. The clamp keeps an
// odd count from running the loop beyond the fourth field.
bool SameOperands(const OpcodeInfo& a, const OpcodeInfo& b) {
  if (a.operand_count != b.operand_count) return false;
  const int32_t count = std::clamp(a.operand_count, 0, 4);
  for (int32_t k = 0; k < count; ++k) {
    const OperandField& x = a.operands[k];
    const OperandField& y = b.operands[k];
    if (x.type != y.type || x.bit_offset != y.bit_offset || x.bit_width != y.bit_width) return false;
  }
  return true;
}

}  // namespace

ModelClaims SnapshotModelClaims(const OpcodeTable& table) {
  return ModelClaims{std::vector<OpcodeInfo>(table.begin(), table.end())};
}

int32_t RestoreModelClaims(const ModelClaims& claims, OpcodeTable& table) {
  int32_t touched = 0;
  bool patterns_changed = false;
  // Entries appended since the snapshot have no counterpart in it and stay as they are.
  const int32_t count = std::min(table.size(), static_cast<int32_t>(claims.entries.size()));
  for (int32_t i = 0; i < count; ++i) {
    const OpcodeInfo& model = claims.entries[static_cast<size_t>(i)];
    OpcodeInfo& now = table[i];
    bool changed = false;
    if (now.opcode_byte_count != model.opcode_byte_count ||
        std::memcmp(now.opcode_bytes, model.opcode_bytes, sizeof now.opcode_bytes) != 0) {
      now.opcode_byte_count = model.opcode_byte_count;
      std::memcpy(now.opcode_bytes, model.opcode_bytes, sizeof now.opcode_bytes);
      patterns_changed = true;
      changed = true;
    }
    if (now.length != model.length) {
      now.length = model.length;
      changed = true;
    }
    if (!SameOperands(now, model)) {
      now.operand_count = model.operand_count;
      std::copy(std::begin(model.operands), std::end(model.operands), std::begin(now.operands));
      changed = true;
    }
    if (now.category != model.category && (TransfersControl(now.category) || TransfersControl(model.category))) {
      now.category = model.category;
      std::memcpy(now.mnemonic, model.mnemonic, sizeof now.mnemonic);
      changed = true;
    }
    if (changed) ++touched;
  }
  // Needed only when a pattern was restored; one call after the loop covers all of them.
  if (patterns_changed) table.Reindex();
  return touched;
}
