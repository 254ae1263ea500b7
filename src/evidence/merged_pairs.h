#pragma once

// Two instructions read as one. When an instruction regularly precedes a
// control-flow instruction, the length fit can prefer to read both as one
// long instruction (the inner opcode then sits in an operand role with few
// values). The evidence shows it: at the position where that inner
// instruction would start, a transferring opcode of exactly the remaining
// length stands in most occurrences. Where the long opcode passes for a
// transfer itself, its target field must also sit exactly where the inner
// opcode's own field would be. Such an opcode is cut to the length before the
// inner instruction.

#include <array>
#include <cstdint>
#include <vector>

#include "evidence/content.h"
#include "evidence/flow_classes.h"
#include "evidence/length_model.h"

namespace evidence {

// The length each first byte must be cut to, or 0 where nothing is merged.
std::array<uint8_t, 256> FindMergedPairs(const std::vector<Image>& images, const LengthModel& model,
                                         const FlowResult& flow, bool in_code);

}  // namespace evidence
