#pragma once

// The induced opcode table: one OpcodeInfo per opcode, in the order the
// opcode identifier created them, plus the first-byte lookup every decoder
// uses to find the opcode an instruction starts with.
//
// Invariants:
//  - Entries are values owned by the table. Room for one entry per byte
//    value is reserved up front, so a reference into the table stays valid
//    across Add while it holds at most kReserved entries, and until Clear.
//    Passes after opcode identification change fields, never the count.
//  - ForByte(b) is the first entry, in table order, whose opcode pattern has
//    at least one byte and starts with b. The lookup is rebuilt by Add and
//    Clear; a pass that changes opcode_bytes[0] or opcode_byte_count calls
//    Reindex() afterwards.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "context/opcode_info.h"

class OpcodeTable {
 public:
  using iterator = std::vector<OpcodeInfo>::iterator;
  using const_iterator = std::vector<OpcodeInfo>::const_iterator;

  static constexpr size_t kReserved = 256;

  OpcodeTable() {
    entries_.reserve(kReserved);
    by_first_byte_.fill(kNone);
  }

  // Appends a copy of info and returns the stored entry.
  OpcodeInfo& Add(const OpcodeInfo& info);
  void Clear();
  // Recomputes the first-byte lookup from the entries.
  void Reindex();

  int32_t size() const { return static_cast<int32_t>(entries_.size()); }
  bool empty() const { return entries_.empty(); }
  OpcodeInfo& operator[](int32_t i) { return entries_[static_cast<size_t>(i)]; }
  const OpcodeInfo& operator[](int32_t i) const { return entries_[static_cast<size_t>(i)]; }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // The entry an instruction starting with byte b decodes as, or null.
  const OpcodeInfo* ForByte(uint8_t b) const {
    return by_first_byte_[b] == kNone ? nullptr : &entries_[static_cast<size_t>(by_first_byte_[b])];
  }
  OpcodeInfo* ForByte(uint8_t b) {
    return by_first_byte_[b] == kNone ? nullptr : &entries_[static_cast<size_t>(by_first_byte_[b])];
  }

 private:
  static constexpr int32_t kNone = -1;
  std::vector<OpcodeInfo> entries_;
  std::array<int32_t, 256> by_first_byte_;  // entry index or kNone
};
