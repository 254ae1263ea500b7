#pragma once

// Lengths the control-flow targets contradict. A target of a transferring
// opcode is an instruction start, so decoding forward from any instruction
// must land on the next target exactly. With one opcode's length wrong, the
// decoding after its occurrences lands beside the next target far more often
// than after any other opcode; with its right length, it lands on it. For
// each opcode without a target field of its own, every length is tried at
// every occurrence a target follows closely, and an opcode whose length the
// targets clearly refute is given the length they confirm.

#include <array>
#include <cstdint>
#include <vector>

#include "evidence/content.h"
#include "evidence/flow_classes.h"
#include "evidence/length_model.h"

namespace evidence {

// The length each first byte must be given, or 0 where the targets agree
// with the model (or say too little).
std::array<uint8_t, 256> AlignLengthsToTargets(const std::vector<Image>& images, const LengthModel& model,
                                               const FlowResult& flow, bool big_endian, bool in_code);

}  // namespace evidence
