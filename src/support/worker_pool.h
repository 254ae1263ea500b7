#pragma once

#include <cstdint>
#include <functional>

// Work on the contiguous item range [first, last) as thread thread_index.
using RangeWork = std::function<void(int32_t first, int32_t last, int32_t thread_index)>;

// Cuts item_count items into one contiguous range per thread (the first
// item_count % T threads take one item more), runs work on each range on its
// own thread and returns when all have finished. A request below 1 means the
// number of logical processors; the thread count never exceeds the item count
// and is at least 1, so an empty call still runs work once on [0, 0).
void RunParallel(int32_t requested_threads, int32_t item_count, const RangeWork& work);

// Runs job(i) for every i in [0, item_count) on up to requested_threads
// threads (a request below 1 means the number of logical processors), each
// thread taking the next index as it finishes one: jobs of very different
// lengths keep every thread busy. Returns when all have finished.
void RunEach(int32_t requested_threads, int32_t item_count, const std::function<void(int32_t)>& job);

// Number of threads RunParallel uses for a request (callers size per-thread
// accumulators by it).
int32_t ParallelThreadCount(int32_t requested_threads, int32_t item_count);

// Logical processors reported by the operating system (at least 1).
int32_t LogicalProcessorCount();
