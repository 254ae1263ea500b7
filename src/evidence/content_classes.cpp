#include "evidence/content_classes.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace evidence {

namespace {

// Window length: short enough to follow the blocks of data between
// functions, long enough that its byte distribution says what it is.
constexpr uint32_t kWindow = 64;
// A window needs this many content bytes to be classed at all.
constexpr uint32_t kMinWindowContent = kWindow / 2;
// Classes of the mixture: code, and room for text, graphics and tables.
constexpr int32_t kClasses = 4;
// Rounds of reassigning windows; the assignment settles in a few.
constexpr int32_t kRounds = 12;
// Prior weight per byte value in each class's distribution.
constexpr double kAlpha = 0.5;

struct Window {
  uint32_t image;
  uint32_t index;
  std::vector<std::pair<uint8_t, uint8_t>> counts;  // (value, count) of its content bytes
  uint32_t content = 0;
};

}  // namespace

ContentClasses ClassifyContent(const std::vector<Image>& images) {
  ContentClasses classes;
  classes.window = kWindow;
  std::vector<Window> windows;
  classes.labels.resize(images.size());
  for (size_t s = 0; s < images.size(); ++s) {
    const Image& image = images[s];
    const uint32_t n = (image.size + kWindow - 1) / kWindow;
    classes.labels[s].assign(n, kNoClass);
    for (uint32_t w = 0; w < n; ++w) {
      std::array<uint8_t, 256> count{};
      Window window{static_cast<uint32_t>(s), w, {}, 0};
      for (uint32_t i = w * kWindow; i < std::min(image.size, (w + 1) * kWindow); ++i) {
        if (image.flags[i] & kFill) continue;
        ++count[image.bytes[i]];
        ++window.content;
      }
      if (window.content < kMinWindowContent) continue;
      for (int b = 0; b < 256; ++b)
        if (count[static_cast<size_t>(b)] > 0) window.counts.emplace_back(static_cast<uint8_t>(b), count[static_cast<size_t>(b)]);
      windows.push_back(std::move(window));
    }
  }
  if (windows.empty()) return classes;

  // Start from the spread of values: windows sorted by how many distinct
  // values they hold, cut into equal groups.
  std::vector<size_t> order(windows.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return windows[a].counts.size() < windows[b].counts.size(); });
  std::vector<int32_t> label(windows.size());
  for (size_t k = 0; k < order.size(); ++k)
    label[order[k]] = static_cast<int32_t>(k * kClasses / order.size());

  std::vector<std::array<double, 256>> log_p(kClasses);
  for (int32_t round = 0; round < kRounds; ++round) {
    std::vector<std::array<double, 256>> counts(kClasses);
    for (auto& c : counts) c.fill(kAlpha);
    std::vector<double> totals(kClasses, 256 * kAlpha);
    for (size_t k = 0; k < windows.size(); ++k)
      for (const auto& [value, n] : windows[k].counts) {
        counts[static_cast<size_t>(label[k])][value] += n;
        totals[static_cast<size_t>(label[k])] += n;
      }
    for (int32_t c = 0; c < kClasses; ++c)
      for (int b = 0; b < 256; ++b)
        log_p[static_cast<size_t>(c)][static_cast<size_t>(b)] =
            std::log(counts[static_cast<size_t>(c)][static_cast<size_t>(b)] / totals[static_cast<size_t>(c)]);
    bool changed = false;
    for (size_t k = 0; k < windows.size(); ++k) {
      int32_t best = label[k];
      double best_ll = -1e300;
      for (int32_t c = 0; c < kClasses; ++c) {
        double ll = 0.0;
        for (const auto& [value, n] : windows[k].counts) ll += n * log_p[static_cast<size_t>(c)][value];
        if (ll > best_ll) {
          best_ll = ll;
          best = c;
        }
      }
      changed |= best != label[k];
      label[k] = best;
    }
    if (!changed) break;
  }
  classes.count = kClasses;
  classes.bytes.assign(kClasses, 0);
  for (size_t k = 0; k < windows.size(); ++k) {
    classes.labels[windows[k].image][windows[k].index] = static_cast<uint8_t>(label[k]);
    classes.bytes[static_cast<size_t>(label[k])] += windows[k].content;
  }
  return classes;
}

std::vector<Span> ClassSelection(const std::vector<Image>& images, const ContentClasses& classes, int32_t c,
                                 uint64_t budget) {
  return SelectRuns(images, budget, [&](size_t s, uint32_t k) { return classes.Holds(c, s, k); });
}

}  // namespace evidence
