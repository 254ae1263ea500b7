#pragma once

// One induced opcode: its byte pattern, length, operand fields and
// instruction category.

#include <cstdint>

#include "context/text_field.h"

// Operand type codes of OperandField::type.
enum OperandType : int32_t {
  kOperandRegister = 0,
  kOperandImmediate = 1,
  kOperandAddress = 2,
  kOperandRegisterIndirect = 3,
  kOperandIndexed = 4,
  kOperandRelative = 5,
  kOperandUnresolved = 6,
};

// Codes of OpcodeInfo::category.
enum InstrCategory : int32_t {
#define OSTRIX_CATEGORY(code, enumerator, long_name, short_name, script, doc_word, doc_text, color) enumerator = code,
#include "context/instr_categories.def"
#undef OSTRIX_CATEGORY
};

// Every spelling of one category (see instr_categories.def).
struct CategorySpelling {
  const char* long_name;
  const char* short_name;
  const char* script_name;
  const char* doc_word;
  const char* doc_text;
  const char* color;
};

// The spellings of a category code; codes outside the table read as
// kCatUnclassified.
const CategorySpelling& SpellingOf(int32_t category);

// Display name of a category code ("Unclassified" outside the table).
inline const char* CategoryName(int32_t category) { return SpellingOf(category).long_name; }

struct OperandField {
  int32_t type = 0;
  int32_t bit_offset = 0;
  int32_t bit_width = 0;
  double confidence = 0.0;
  char name[32] = {};
};

struct OpcodeInfo {
  uint8_t opcode_bytes[4] = {};
  int32_t opcode_byte_count = 0;
  int32_t length = 0;
  int32_t operand_count = 0;
  OperandField operands[4] = {};
  int32_t category = 0;
  char mnemonic[16] = {};
  double confidence = 0.0;
  int32_t occurrences = 0;
};
