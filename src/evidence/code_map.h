#pragma once

// Which bytes are code. A recursive traversal decodes with the length model
// from the entry points and from the targets the evidence trusts (the main
// call's targets, which are function entries, and every target named by at
// least two instructions in different surroundings), follows every transferring operand, falls through
// everything but barriers, and stops at fill, at the end of the image and
// where it meets code it decoded already. Tile graphics, text and tables are
// reached by no instruction and stay out.

#include <vector>

#include "evidence/content.h"
#include "evidence/flow_classes.h"
#include "evidence/length_model.h"

namespace evidence {

// Sets kCode on the traversed instructions' bytes and makes kStart, inside
// the code, the traversal's instruction starts. With from_code, only
// references made inside the current code map seed it. Returns the
// instructions decoded.
int64_t TraceCode(std::vector<Image>& images, const LengthModel& model, const FlowResult& flow, bool big_endian,
                  bool from_code);

// The sorted code regions of an image's payload, in payload offsets.
std::vector<CodeRegion> CodeRegions(const Image& image);

}  // namespace evidence
