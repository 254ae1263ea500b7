// Data the code map ran into, on a hand-made image: code of one set of byte
// values, data of another; a code region that runs on into data loses the
// data, and code with a few data-like bytes inside keeps them.

#include "evidence/leak_trim.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace evidence;

TEST(LeakTrim, DataAtTheEndsOfCodeRegionsLeavesTheCodeMap) {
  std::mt19937 rng(7);
  const auto code_byte = [&] { return static_cast<uint8_t>(0x10 + rng() % 32); };
  const auto data_byte = [&] { return static_cast<uint8_t>(0x80 + rng() % 128); };
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> flags;
  const auto put = [&](uint8_t b, uint8_t f) {
    bytes.push_back(b);
    flags.push_back(f);
  };
  // Data the code map left alone.
  for (int k = 0; k < 2000; ++k) put(data_byte(), 0);
  // A code region that runs on into data: [2000, 2300) code, [2300, 2340) data.
  for (int k = 0; k < 300; ++k) put(code_byte(), kCode | kStart);
  for (int k = 0; k < 40; ++k) put(data_byte(), kCode | kStart);
  for (int k = 0; k < 500; ++k) put(data_byte(), 0);
  // A region that starts in data: [2840, 2880) data, [2880, 3180) code.
  for (int k = 0; k < 40; ++k) put(data_byte(), kCode | kStart);
  for (int k = 0; k < 300; ++k) put(code_byte(), kCode | kStart);
  for (int k = 0; k < 500; ++k) put(data_byte(), 0);
  // Code with three data-like bytes inside: [3680, 3980).
  for (int k = 0; k < 300; ++k) put(k % 100 == 50 ? data_byte() : code_byte(), kCode | kStart);

  std::vector<Image> images(1);
  images[0].bytes = bytes.data();
  images[0].size = static_cast<uint32_t>(bytes.size());
  images[0].flags = flags;
  EXPECT_EQ(TrimLeakedCode(images), 80u);
  const auto code = [&](uint32_t i) { return (images[0].flags[i] & kCode) != 0; };
  for (uint32_t i = 2000; i < 2300; ++i) ASSERT_TRUE(code(i)) << i;
  for (uint32_t i = 2300; i < 2340; ++i) ASSERT_FALSE(code(i)) << i;
  for (uint32_t i = 2840; i < 2880; ++i) ASSERT_FALSE(code(i)) << i;
  for (uint32_t i = 2880; i < 3180; ++i) ASSERT_TRUE(code(i)) << i;
  for (uint32_t i = 3680; i < 3980; ++i) ASSERT_TRUE(code(i)) << i;
}

}  // namespace
