/*
 * Work is handed out one index at a time from a shared atomic counter, so a thread with quick
 * pieces takes more of them. The caller drains the counter beside its helpers. A piece that throws
 * does not stop the rest.
 */
#include "platform/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane {

std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  // hardware_concurrency returns 0 when the number is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t parallel_workers(std::size_t count, std::size_t per_worker, std::size_t most) {
  // Rounds down: 100 pieces at 30 per worker want 3 threads, 20 want 0, which the next line raises
  // to 1.
  const std::size_t wanted = per_worker == 0 ? count : count / per_worker;
  return std::max<std::size_t>(1, std::min({usable_processors(), most, wanted}));
}

void parallel_for_each(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto drain = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      try {
        work(i);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  {
    // Leaving this block joins the helpers, so `failure` can be read without the lock and no
    // thread outlives the locals `drain` captures.
    std::vector<std::jthread> helpers;
    const std::size_t extra = std::min(workers, count) > 1 ? std::min(workers, count) - 1 : 0;
    helpers.reserve(extra);
    for (std::size_t t = 0; t < extra; ++t) {
      try {
        helpers.emplace_back(drain);
      } catch (const std::system_error&) {
        break;  // the threads already started and the caller share the rest
      }
    }
    drain();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace corvane
