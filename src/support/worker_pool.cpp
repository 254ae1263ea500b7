/*
 * Spreads items over threads either as fixed contiguous ranges or as single indices drawn from a
 * shared atomic counter. Both ways join their threads before returning and still finish the work
 * when the system refuses a thread. Callbacks may run concurrently, so they must synchronize what
 * they share.
 */
#include "support/worker_pool.h"

#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

int32_t LogicalProcessorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : static_cast<int32_t>(n);
}

int32_t ParallelThreadCount(int32_t requested_threads, int32_t item_count) {
  int32_t threads = requested_threads < 1 ? LogicalProcessorCount() : requested_threads;
  if (item_count < threads) threads = item_count;
  return threads < 1 ? 1 : threads;
}

void RunParallel(int32_t requested_threads, int32_t item_count, const RangeWork& work) {
  const int32_t threads = ParallelThreadCount(requested_threads, item_count);
  const int32_t count = item_count < 0 ? 0 : item_count;
  const int32_t q = count / threads;
  const int32_t r = count % threads;
  std::vector<std::thread> pool;
  pool.reserve(threads);
  int32_t start = 0;
  for (int32_t t = 0; t < threads; ++t) {
    // Ten items on four threads give q = 2 and r = 2, hence [0,3), [3,6), [6,8), [8,10).
    const int32_t end = start + q + (t < r ? 1 : 0);
    try {
      // The bounds are captured by value because the loop changes start while earlier threads may
      // still be running.
      pool.emplace_back([&work, start, end, t] { work(start, end, t); });
    } catch (const std::system_error&) {
      // No thread could be started: the range is still processed, here.
      work(start, end, t);
    }
    start = end;
  }
  for (std::thread& thread : pool) thread.join();
}

void RunEach(int32_t requested_threads, int32_t item_count, const std::function<void(int32_t)>& job) {
  std::atomic<int32_t> next{0};
  const auto worker = [&] {
    for (int32_t i = next++; i < item_count; i = next++) job(i);
  };
  const int32_t threads = ParallelThreadCount(requested_threads, item_count);
  std::vector<std::thread> pool;
  // Counts from 1 because the calling thread is itself a worker.
  for (int32_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // the threads already started, and this one, take the rest
    }
  }
  worker();
  for (std::thread& thread : pool) thread.join();
}
