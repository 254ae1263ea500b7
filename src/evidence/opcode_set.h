#pragma once

// Which byte values are opcodes: those that start instructions inside the
// traced code often enough that the traversal's rare misreads (a table
// entered through a pointer, a data byte after a call that never returns)
// cannot account for them, plus every opcode with control-flow evidence.
// When the traversal found too little code, the linear decoding of all
// content stands in, and the model says so.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "evidence/content.h"
#include "evidence/flow_classes.h"

namespace evidence {

struct OpcodeSet {
  std::array<bool, 256> in_set{};
  std::array<int64_t, 256> starts{};  // instruction starts counted per first byte
  int64_t instructions = 0;
  bool from_sweep = false;  // the code map was too small
};

OpcodeSet DecideOpcodeSet(const std::vector<Image>& images, const FlowResult& flow);

}  // namespace evidence
