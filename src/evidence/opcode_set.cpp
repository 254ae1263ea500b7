#include "evidence/opcode_set.h"

#include <algorithm>
#include <cmath>

namespace evidence {

namespace {

// A byte value must start at least this many traced instructions, and at
// least kMinShare of them: a single misread start is not an opcode.
constexpr int64_t kMinStarts = 2;
constexpr double kMinShare = 0.0001;
// Fewer traced instructions than this are no basis for the set.
constexpr int64_t kMinTraced = 64;

}  // namespace

OpcodeSet DecideOpcodeSet(const std::vector<Image>& images, const FlowResult& flow) {
  OpcodeSet set;
  const auto count = [&](bool in_code) {
    set.starts.fill(0);
    for (const Image& image : images)
      for (uint32_t i = 0; i < image.size; ++i)
        if (CountedStart(image, i, in_code)) ++set.starts[image.bytes[i]];
    set.instructions = 0;
    for (int64_t n : set.starts) set.instructions += n;
  };
  count(true);
  if (set.instructions < kMinTraced) {
    set.from_sweep = true;
    count(false);
  }
  const int64_t floor = std::max<int64_t>(kMinStarts, static_cast<int64_t>(std::ceil(kMinShare * set.instructions)));
  for (int x = 0; x < 256; ++x)
    set.in_set[x] = set.starts[x] >= floor || (set.starts[x] > 0 && flow.opcodes[x].flow != FlowClass::kNone);
  return set;
}

}  // namespace evidence
