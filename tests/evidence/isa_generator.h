#pragma once

// Random instruction sets and programs for them, with the truth known by
// construction: opcode lengths 1..4, prefix bytes with their own second-byte
// tables, calls, returns, jumps and conditional branches (relative or absolute,
// little- or big-endian addresses), compare-like opcodes before conditional
// instructions; optionally lengths that follow an opcode field and idioms
// (pairs of one-byte instructions always written together) and followers (a
// multi-byte instruction mostly followed by a one-byte one), branches in
// families of a condition field and interrupt handlers named by a vector
// table; images hold
// functions with loops and calls mixed with data tables, text, tile-like
// blocks and fill, at a random load address, or, banked, banks switched into
// one window, each a program of its own.

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "context/context.h"
#include "context/evidence_model.h"
#include "evidence/truth_table.h"

namespace gen {

struct Opcode {
  bool used = false;
  bool prefix = false;
  int32_t length = 1;
  FlowClass flow = FlowClass::kNone;
  bool conditional = false;
  OperandKind operand = OperandKind::kNone;  // a relative or absolute target field
  int32_t operand_offset = 0;
  std::array<uint8_t, 256> second{};  // prefix: total length per second byte, 0 = unused
};

struct Isa {
  std::array<Opcode, 256> ops{};
  bool big_endian = false;
  std::vector<uint8_t> plain;     // non-control-flow, non-prefix opcodes
  std::vector<uint8_t> compares;  // opcodes that usually precede conditional instructions
  std::vector<uint8_t> prefixes;
  uint8_t call = 0, ret = 0, jump_abs = 0, jump_rel = 0;
  std::vector<uint8_t> branches;  // conditional, relative or absolute
  std::vector<double> branch_weights;  // how often each branch is used; empty: evenly
  int32_t conditional_return = -1;
  int32_t interrupt_return = -1;  // the handlers' return, with handlers
  std::vector<std::pair<uint8_t, uint8_t>> idioms;  // first, second
  double idiom_share = 0.0;
  std::vector<std::pair<uint8_t, uint8_t>> followers;  // multi-byte lead, one-byte follower
  double follower_share = 0.0;
};

struct Options {
  int32_t images = 6;
  uint32_t image_size = 12 * 1024;
  int32_t prefixes = 1;          // prefix bytes in the set
  double prefix_share = 0.03;    // share of instructions that are prefixed
  double data_share = 0.4;       // share of each image that is data, text, tiles or fill
  bool conditional_return = true;
  // With field_bits > 0, the plain opcodes' lengths follow that many bits of
  // the opcode (one length per group), as addressing modes do in many sets.
  int32_t field_bits = 0;
  // Pairs of one-byte opcodes a compiler writes back to back, the second
  // never alone (register-pair moves, say), each at this share of the
  // instructions.
  int32_t idioms = 0;
  double idiom_share = 0.03;
  // Multi-byte instructions (loads, say) a compiler mostly writes with a
  // one-byte instruction of their own after them (an add of the stack
  // pointer to the loaded register), else often with a call: each such pair
  // at this share of the instructions. Read as one instruction, the pair
  // codes in fewer bits than as two.
  int32_t followers = 0;
  double follower_share = 0.03;
  // With condition_bits > 0, the conditional branches of each kind (relative,
  // absolute) are one family: a base opcode with every value of a field of
  // that many adjacent bits, used unevenly (the first condition most, the
  // last rarely), as condition codes are.
  int32_t condition_bits = 0;
  // With handlers > 0, each image ends with that many interrupt handlers
  // (a few instructions and a call, then a one-byte return of their own,
  // one after the other) and a vector table of their addresses with the
  // entry's, second of them, in the last words.
  int32_t handlers = 0;
  // With banks >= 2, each image is that many banks of image_size / banks
  // bytes: the first at the load address, every other one at the address
  // after it (one window the program switches), each a program of its own
  // (its functions call only functions of its bank), without handlers.
  int32_t banks = 0;
  // Banked: the last bank is the fixed one, right after the window all the
  // others share at the load address (the entry is in the last bank).
  bool fixed_last = false;
};

struct Corpus {
  Isa isa;
  std::vector<std::vector<uint8_t>> images;
  std::vector<uint32_t> load_addresses;
  std::vector<std::vector<uint32_t>> bank_addresses;  // per image: each bank's address; empty when not banked
  uint32_t bank_size = 0;                             // 0 when not banked
  std::vector<uint32_t> entries;           // address of each image's first function (banked: the fixed bank's)
  std::vector<std::vector<uint8_t>> code;  // per image: 1 at every instruction byte
  std::array<int64_t, 256> starts{};  // instructions generated per first byte
};

Isa RandomIsa(std::mt19937& rng, const Options& options);
Corpus RandomCorpus(uint32_t seed, const Options& options);

// The documented set: opcodes the programs used, with their lengths (every
// total length for a prefix) and classes.
TruthTable TruthOf(const Corpus& corpus);

// A context holding the corpus images as raw samples with their entry points.
std::unique_ptr<InductionContext> ContextOf(const Corpus& corpus);

}  // namespace gen
