#pragma once

// Lengths of the opcodes the length fit left unsettled (too few starts in what
// it read to weigh, or one length barely preferred), from the opcode map's
// fields. Many instruction sets encode an instruction's addressing mode, and
// with it its length, in a few bits of the opcode, so the opcodes that share
// those bits share a length. The field is the bit mask whose groups predict
// the lengths of the clearly fitted opcodes best, each left out in turn; it is
// used only when it predicts them clearly better than the most common length
// alone. An instruction set whose lengths follow no field keeps the lengths it
// had. The engine also starts a last refit from the field's lengths for every
// opcode, which moves the clearly fitted opcodes that break the field back
// into it when the description length agrees.

#include <array>
#include <cstdint>

#include "evidence/length_model.h"

namespace evidence {

struct FieldLengths {
  uint8_t mask = 0;        // the field; 0 when none predicts the lengths
  double accuracy = 0.0;   // its leave-one-out accuracy on the known opcodes
  double baseline = 0.0;   // the same for the most common length alone
  std::array<uint8_t, 256> length{};  // per guessed opcode, its length; 0 elsewhere
};

// known: opcodes whose fitted length is clear; guess: opcodes to give the
// field's length (known ones too, when asked).
FieldLengths GuessLengthsByField(const LengthModel& model, const std::array<bool, 256>& known,
                                 const std::array<bool, 256>& guess);

}  // namespace evidence
