#pragma once

// Lengths of the opcodes the length fit left unsettled (too few starts in what
// it read to weigh, or one length barely preferred), from the opcode map's
// fields. Many instruction sets encode an instruction's addressing mode, and
// with it its length, in a few bits of the opcode, so the opcodes that share
// those bits share a length. The field is the bit mask whose groups predict
// the lengths of the clearly fitted opcodes best, each left out in turn; it is
// used only when it predicts them clearly better than the most common length
// alone. An opcode the field cannot place (its group holds no known opcode),
// or any opcode when no field predicts the lengths, is best guessed by the
// most common known length: a length the fit left unsettled is no better than
// chance (a first byte seen too rarely keeps the length its fit started from).
// Without a field that holds only when most known opcodes share that length;
// lengths that follow no field and spread evenly give no guess. The engine
// also starts a last refit from the field's lengths for every opcode, which
// moves the clearly fitted opcodes that break the field back into it when the
// description length agrees.
//
// The best field also serves where it predicts too little to guess by: the
// compiler idioms of a dense instruction set, read as one instruction each,
// break many of its groups. When it removes a third of the errors the most
// common length makes, each opcode's group length (what the other known
// opcodes of its group mostly have) marks the fitted lengths that break it;
// other evidence must show the merge before one is split (see
// SplitBySuccessors). Without a field to guess by, an opcode to guess takes
// its group's length only where two clearly fitted opcodes of the group or
// more all have it.

#include <array>
#include <cstdint>

#include "evidence/length_model.h"

namespace evidence {

struct FieldLengths {
  uint8_t mask = 0;        // the field; 0 when none predicts the lengths
  double accuracy = 0.0;   // its leave-one-out accuracy on the known opcodes (0 without a field)
  double baseline = 0.0;   // the same for the most common length alone
  // Per guessed opcode, its group's length; 0 elsewhere, for an opcode whose
  // group holds no known opcode, and without a field but where the weaker
  // one's group agrees (see above).
  std::array<uint8_t, 256> length{};
  uint8_t common = 0;      // the length for a guessed opcode the field cannot place; 0 for none
  // The best field by the weaker test (0 when it fails) and, under it, per
  // opcode the most common length of the other known opcodes of its group;
  // 0 where the group holds no other known opcode, and for all without it.
  uint8_t group_mask = 0;
  std::array<uint8_t, 256> group_length{};
};

// known: opcodes whose fitted length is clear; guess: opcodes to give the
// field's length (known ones too, when asked).
FieldLengths GuessLengthsByField(const LengthModel& model, const std::array<bool, 256>& known,
                                 const std::array<bool, 256>& guess);

}  // namespace evidence
