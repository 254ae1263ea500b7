/*
 * Keeps the entries and their first-byte lookup in step; among entries sharing a first byte, the
 * earliest wins.
 */
#include "context/opcode_table.h"

OpcodeInfo& OpcodeTable::Add(const OpcodeInfo& info) {
  entries_.push_back(info);
  const OpcodeInfo& added = entries_.back();
  if (added.opcode_byte_count >= 1 && by_first_byte_[added.opcode_bytes[0]] == kNone)
    by_first_byte_[added.opcode_bytes[0]] = static_cast<int32_t>(entries_.size() - 1);
  return entries_.back();
}

void OpcodeTable::Clear() {
  entries_.clear();
  by_first_byte_.fill(kNone);
}

void OpcodeTable::Reindex() {
  by_first_byte_.fill(kNone);
  // Walking backwards lets earlier entries overwrite later ones: if entries 2 and 5 share a byte,
  // 2 remains.
  for (size_t i = entries_.size(); i-- > 0;) {
    const OpcodeInfo& entry = entries_[i];
    if (entry.opcode_byte_count >= 1) by_first_byte_[entry.opcode_bytes[0]] = static_cast<int32_t>(i);
  }
}
