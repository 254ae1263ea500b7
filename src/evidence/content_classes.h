#pragma once

// Content classes: windows of content grouped by their byte distributions, so
// that the length fit can be tried on one kind of content at a time. Code,
// text, tile graphics and tables each spread their bytes over values in a way
// of their own; a mixture of multinomials over short windows separates them
// without knowing which is which. When the fit on all content finds no clear
// control flow (data dominates it), each class is fitted on its own and the
// control-flow evidence picks the one that is code.

#include <cstdint>
#include <vector>

#include "evidence/content.h"

namespace evidence {

struct ContentClasses {
  uint32_t window = 0;
  int32_t count = 0;                          // classes found
  std::vector<std::vector<uint8_t>> labels;   // per image, per window: its class, or kNoClass
  std::vector<uint64_t> bytes;                // content bytes per class

  // Whether offset i of image s lies in a window of class c.
  bool Holds(int32_t c, size_t s, uint32_t i) const { return labels[s][i / window] == c; }
};

constexpr uint8_t kNoClass = 255;

// Groups the windows of every image's content into at most a few classes.
ContentClasses ClassifyContent(const std::vector<Image>& images);

// The windows of class c as a fit selection of about budget bytes.
std::vector<Span> ClassSelection(const std::vector<Image>& images, const ContentClasses& classes, int32_t c,
                                 uint64_t budget);

}  // namespace evidence
