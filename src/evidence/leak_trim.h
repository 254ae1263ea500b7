#pragma once

// Data the code map ran into. A traversal falls through an opcode whose
// control-flow class is unknown (a jump through a register, a return the
// evidence missed) and decodes whatever follows: a table, text, tiles. The
// bytes it reads there as opcodes follow the data's byte distribution, not
// the code's opcode distribution. Every end of every code region is scored,
// start by start, in bits: the log ratio of the byte's share of the code
// map's opcodes to its share of the bytes outside the code. An end whose bits
// sum to clearly favour data is taken out of the code map, so that its bytes
// neither join the opcode set nor count as code.

#include <vector>

#include "evidence/content.h"

namespace evidence {

// Clears kCode and kStart on the data ends of every image's code regions.
// Returns the bytes taken out.
uint64_t TrimLeakedCode(std::vector<Image>& images);

}  // namespace evidence
