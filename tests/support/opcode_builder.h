#pragma once

// Hand-built opcode records for the tests. Every record has a one-byte
// pattern; AddOpcode appends it to the context's opcode table, so the
// table's first-byte lookup sees it exactly as it sees the identifier's
// records.
//
// The evidence (confidence, occurrences) and the operand fields are passed as
// small structs, never as bare numbers, so that an operand type cannot turn
// into a confidence by an implicit int-to-double conversion.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "context/context.h"

// A record's confidence; made only from a double, so that an operand type or
// a count written in its place does not compile.
struct Confidence {
  double value = 0.5;

  Confidence() = default;
  template <class T>
    requires std::same_as<T, double>
  Confidence(T confidence) : value(confidence) {}
};
static_assert(!std::is_convertible_v<int32_t, Confidence>);
static_assert(!std::is_convertible_v<OperandType, Confidence>);

// What the opcode identifier measured for a record.
struct Evidence {
  Confidence confidence;
  int32_t occurrences = 0;
};

// One operand field of a record.
struct Operand {
  int32_t type = kOperandImmediate;
  int32_t bit_width = 8;
  int32_t bit_offset = 0;
  const char* name = "";
};

// Appends an operand field (at most four).
inline OpcodeInfo& AddOperand(OpcodeInfo& info, const Operand& operand) {
  OperandField& field = info.operands[info.operand_count++];
  field.type = operand.type;
  field.bit_width = operand.bit_width;
  field.bit_offset = operand.bit_offset;
  SetText(field.name, "%s", operand.name);
  return info;
}

inline OpcodeInfo& AddOperand(OpcodeInfo& info, int32_t type, int32_t bit_width = 8) {
  return AddOperand(info, Operand{type, bit_width});
}

inline OpcodeInfo& SetMnemonic(OpcodeInfo& info, const char* mnemonic) {
  SetText(info.mnemonic, "%s", mnemonic);
  return info;
}

// A record for opcode byte `byte` with the given length and category. Its
// mnemonic is "op", so a test can tell a record a pass left alone.
inline OpcodeInfo MakeOpcode(uint8_t byte, int32_t length = 1, int32_t category = kCatUnclassified,
                             Evidence evidence = {}, std::initializer_list<Operand> operands = {}) {
  OpcodeInfo info;
  info.opcode_bytes[0] = byte;
  info.opcode_byte_count = 1;
  info.length = length;
  info.category = category;
  info.confidence = evidence.confidence.value;
  info.occurrences = evidence.occurrences;
  for (const Operand& operand : operands) AddOperand(info, operand);
  SetMnemonic(info, "op");
  return info;
}

// Appends a copy of info to the table and returns the stored entry.
inline OpcodeInfo& AddOpcode(InductionContext& context, const OpcodeInfo& info) { return context.opcodes.Add(info); }

inline OpcodeInfo& AddOpcode(InductionContext& context, uint8_t byte, int32_t length = 1,
                             int32_t category = kCatUnclassified, Evidence evidence = {},
                             std::initializer_list<Operand> operands = {}) {
  return context.opcodes.Add(MakeOpcode(byte, length, category, evidence, operands));
}
