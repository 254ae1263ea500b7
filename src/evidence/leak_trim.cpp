#include "evidence/leak_trim.h"

#include <array>
#include <cmath>

#include "evidence/code_map.h"

namespace evidence {

namespace {

// Pseudo-count per byte value in both distributions.
constexpr double kPrior = 0.5;
// An end is data when it favours data by at least this many bits: odds no
// run of rare but real instructions reaches by chance.
constexpr double kDataBits = 16.0;
// Bytes outside the code that a data distribution needs.
constexpr int64_t kMinDataBytes = 1024;

}  // namespace

uint64_t TrimLeakedCode(std::vector<Image>& images) {
  std::array<double, 256> code_count{}, data_count{};
  double code_total = 0.0, data_total = 0.0;
  for (const Image& image : images) {
    for (uint32_t i = 0; i < image.size; ++i) {
      const uint8_t f = image.flags[i];
      if (f & kFill) continue;
      if (!(f & kCode)) {
        data_count[image.bytes[i]] += 1.0;
        data_total += 1.0;
      } else if (f & kStart) {
        code_count[image.bytes[i]] += 1.0;
        code_total += 1.0;
      }
    }
  }
  if (data_total < kMinDataBytes || code_total == 0.0) return 0;
  std::array<double, 256> bits{};
  for (int x = 0; x < 256; ++x)
    bits[static_cast<size_t>(x)] = std::log2((code_count[static_cast<size_t>(x)] + kPrior) / (code_total + 256 * kPrior)) -
                                   std::log2((data_count[static_cast<size_t>(x)] + kPrior) / (data_total + 256 * kPrior));

  uint64_t removed = 0;
  std::vector<uint32_t> starts;
  for (Image& image : images) {
    for (const CodeRegion& region : CodeRegions(image)) {
      const uint32_t i = region.begin, end = region.end;
      starts.clear();
      for (uint32_t k = i; k < end; ++k)
        if (image.flags[k] & kStart) starts.push_back(k);
      // The most data-like tail and head: the lowest suffix and prefix sums.
      double sum = 0.0, lowest_tail = 0.0;
      size_t tail = starts.size();
      for (size_t k = starts.size(); k-- > 0;) {
        sum += bits[image.bytes[starts[k]]];
        if (sum < lowest_tail) {
          lowest_tail = sum;
          tail = k;
        }
      }
      const auto clear = [&](uint32_t from, uint32_t to) {
        for (uint32_t k = from; k < to; ++k) image.flags[k] &= static_cast<uint8_t>(~(kCode | kStart));
        removed += to - from;
      };
      size_t kept = starts.size();  // starts from here on are cleared
      if (lowest_tail <= -kDataBits) {
        clear(starts[tail], end);
        kept = tail;
      }
      sum = 0.0;
      double lowest_head = 0.0;
      size_t head = 0;  // starts before this index are the head
      for (size_t k = 0; k < kept; ++k) {
        sum += bits[image.bytes[starts[k]]];
        if (sum < lowest_head) {
          lowest_head = sum;
          head = k + 1;
        }
      }
      if (lowest_head <= -kDataBits) clear(i, head < starts.size() ? starts[head] : end);
    }
  }
  return removed;
}

}  // namespace evidence
