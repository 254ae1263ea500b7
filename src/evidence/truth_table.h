#pragma once

// Scores an opcode table against a documented instruction set. The truth is a
// JSON file listing opcodes by first byte with their length (plus accepted
// alternatives) and control-flow class; only entries marked official count.
// The scorecard gives the opcode set's precision, recall and F1 over the
// first bytes the table lists, the share of listed documented opcodes whose
// length is right, and per control-flow class (return, call, jump,
// conditional branch, read from the table's category codes) precision,
// recall and F1 with their mean. It works on any opcode table.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "context/evaluation.h"
#include "context/opcode_table.h"

struct TruthOpcode {
  bool official = false;
  std::string mnemonic;
  int32_t length = 0;
  std::vector<int32_t> length_alt;
  std::string cf;  // "ret", "call", "jmp", "jcc" or "other"
};

struct TruthTable {
  std::string isa;
  std::string cpu;
  std::array<TruthOpcode, 256> opcodes{};  // indexed by first byte; absent entries are not official
};

// Reads a truth table. On failure returns false and sets error to a sentence
// naming the file and what is wrong with it; never throws.
bool LoadTruthTable(const std::string& path, TruthTable& table, std::string& error);

// Parses a truth table from JSON text; the same contract as LoadTruthTable.
bool ParseTruthTable(const std::string& text, TruthTable& table, std::string& error);

Scorecard ScoreOpcodeTable(const OpcodeTable& table, const TruthTable& truth);

// The scorecard as a few lines of text.
std::string FormatScorecard(const Scorecard& card);
