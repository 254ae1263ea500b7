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
  kCatDataProcessing = 0,
  kCatLoadStore = 1,
  kCatControl = 2,
  kCatJump = 3,
  kCatCall = 4,
  kCatBranch = 5,
  kCatMemory = 6,
  kCatIo = 7,
  kCatStack = 8,
  kCatReturn = 9,
  kCatUnclassified = 10,
};

// Display name of a category code; codes outside 0..9 read "Unclassified".
const char* CategoryName(int32_t category);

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
