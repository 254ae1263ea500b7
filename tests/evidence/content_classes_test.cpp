// Content classes on images made of three kinds of block: instruction-like
// bytes spread over many values, text over a few dozen, tile rows over a
// handful.

#include "evidence/content_classes.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

using namespace evidence;

enum Kind { kCodeLike, kText, kTiles };

TEST(ContentClasses, SeparatesCodeFromTextAndTiles) {
  std::mt19937 rng(7);
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::vector<std::vector<uint8_t>> payloads(3);
  std::vector<std::vector<Kind>> kinds(3);  // per 256-byte block
  for (size_t s = 0; s < payloads.size(); ++s) {
    for (int block = 0; block < 24; ++block) {
      const Kind kind = static_cast<Kind>(pick(3));
      for (uint32_t i = 0; i < 256; ++i) {
        uint8_t b = 0;
        if (kind == kCodeLike) b = static_cast<uint8_t>(pick(4) == 0 ? pick(256) : 40 + pick(120));
        if (kind == kText) b = static_cast<uint8_t>(pick(6) == 0 ? 200 : 150 + pick(26));
        if (kind == kTiles) b = static_cast<uint8_t>(1 + 17 * pick(6));
        payloads[s].push_back(b);
      }
      kinds[s].push_back(kind);
    }
  }
  std::vector<Image> images(payloads.size());
  for (size_t s = 0; s < images.size(); ++s) {
    images[s].bytes = payloads[s].data();
    images[s].size = static_cast<uint32_t>(payloads[s].size());
    images[s].flags.assign(images[s].size, 0);
    MarkFill(images[s]);
  }
  const ContentClasses classes = ClassifyContent(images);
  ASSERT_GT(classes.count, 0);
  // Every window of code-like bytes is in classes of its own: none shares a
  // class with text or tiles, so a fit on the code's class sees no data.
  std::set<uint8_t> code_classes, data_classes;
  for (size_t s = 0; s < images.size(); ++s) {
    for (size_t w = 0; w < classes.labels[s].size(); ++w) {
      const uint8_t label = classes.labels[s][w];
      if (label == kNoClass) continue;
      (kinds[s][w * classes.window / 256] == kCodeLike ? code_classes : data_classes).insert(label);
    }
  }
  EXPECT_FALSE(code_classes.empty());
  for (uint8_t c : code_classes) EXPECT_EQ(data_classes.count(c), 0u) << "class " << int(c);

  // The selection of a code class holds only code-like blocks' bytes.
  const uint8_t code_class = *code_classes.begin();
  uint64_t selected = 0;
  for (const Span& span : ClassSelection(images, classes, code_class, 1 << 20)) {
    for (size_t s = 0; s < images.size(); ++s) {
      if (span.bytes < images[s].bytes || span.bytes >= images[s].bytes + images[s].size) continue;
      const size_t first = static_cast<size_t>(span.bytes - images[s].bytes);
      for (size_t i = first; i < first + span.size; ++i) EXPECT_EQ(kinds[s][i / 256], kCodeLike);
    }
    selected += span.size;
  }
  EXPECT_GT(selected, 0u);
}

}  // namespace
