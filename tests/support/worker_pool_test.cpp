/*
 * Checks that work is divided over threads without gaps, overlaps or repeats. RunParallel hands
 * each thread one contiguous range of items, while RunEach hands out single jobs; both must have
 * finished all work when they return, because the tests read the results right afterwards.
 */
#include "support/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct SplitCase {
  int32_t requested;
  int32_t items;
  std::vector<std::pair<int32_t, int32_t>> ranges;  // by thread index
};

// Collects the range of each thread under its index, since threads may finish in any order. The
// vector is sized by ParallelThreadCount, and at() throws if RunParallel passes an index beyond
// that count.
std::vector<std::pair<int32_t, int32_t>> Ranges(int32_t requested, int32_t items) {
  std::mutex mutex;
  std::vector<std::pair<int32_t, int32_t>> ranges(ParallelThreadCount(requested, items));
  RunParallel(requested, items, [&](int32_t first, int32_t last, int32_t t) {
    std::lock_guard<std::mutex> lock(mutex);
    ranges.at(t) = {first, last};
  });
  return ranges;
}

}  // namespace

TEST(WorkerPool, SplitsItemsIntoContiguousRanges) {
  // There are never more threads than items, yet still one for no items. With 17 items the one
  // left over goes to the first range.
  std::vector<SplitCase> cases = {
      {16, 0, {{0, 0}}},
      {16, 10, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}}},
      {16, 17, {{0, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}, {10, 11},
                {11, 12}, {12, 13}, {13, 14}, {14, 15}, {15, 16}, {16, 17}}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(Ranges(c.requested, c.items), c.ranges) << c.items << " items";
  }
  // 100 is 16 x 6 + 4, so the first four ranges hold 7 items and end at 28; the other twelve hold
  // 6.
  auto hundred = Ranges(16, 100);
  ASSERT_EQ(hundred.size(), 16u);
  EXPECT_EQ(hundred[0], std::make_pair(0, 7));
  EXPECT_EQ(hundred[3], std::make_pair(21, 28));
  EXPECT_EQ(hundred[4], std::make_pair(28, 34));
  EXPECT_EQ(hundred[15], std::make_pair(94, 100));
  auto bytes = Ranges(16, 256);
  ASSERT_EQ(bytes.size(), 16u);
  for (int t = 0; t < 16; ++t) EXPECT_EQ(bytes[t], std::make_pair(t * 16, t * 16 + 16));
}

TEST(WorkerPool, ProcessesEveryItemOnce) {
  for (int32_t items : {0, 1, 17, 100, 256, 1000}) {
    // Atomic counters make an item handled by two threads show up as 2 instead of losing an
    // update.
    std::vector<std::atomic<int>> seen(items);
    RunParallel(16, items, [&](int32_t first, int32_t last, int32_t) {
      for (int32_t i = first; i < last; ++i) seen[i]++;
    });
    for (int32_t i = 0; i < items; ++i) EXPECT_EQ(seen[i].load(), 1);
  }
  EXPECT_GE(ParallelThreadCount(0, 1000), 1);
  EXPECT_EQ(ParallelThreadCount(0, 1), 1);
}

TEST(WorkerPool, RunEachRunsEveryJobOnceWhateverItsLength) {
  for (int32_t items : {0, 1, 2, 7}) {
    std::vector<std::atomic<int>> seen(items);
    // The first job is by far the longest: the other thread takes the rest.
    RunEach(2, items, [&](int32_t i) {
      if (i == 0) {
        // Being volatile keeps the compiler from removing the loop, whose result is not used.
        volatile int64_t spin = 0;
        for (int k = 0; k < 2000000; ++k) spin = spin + k;
      }
      seen[i]++;
    });
    for (int32_t i = 0; i < items; ++i) EXPECT_EQ(seen[i].load(), 1) << items << " items, job " << i;
  }
}
