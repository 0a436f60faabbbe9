#pragma once
// Independent pieces of one call run on a few threads at once: reading many
// small files waits mostly on the kernel, which serves several threads at a
// time.
#include <cstddef>
#include <functional>
#include <future>
#include <utility>

namespace corvane {

// The processors this process may run on, at least one.
std::size_t usable_processors();

// How many threads share `count` pieces of work: one per `per_worker`
// pieces, at most `most`, never more than the usable processors, at least one.
std::size_t parallel_workers(std::size_t count, std::size_t per_worker, std::size_t most = 8);

// Calls `work(i)` once for each `i` below `count`, on at most `workers`
// threads counting the caller's, and returns once every call has returned.
// When no thread can be started the caller does all the work; the first
// exception a call throws reaches the caller after the others are done.
void parallel_for_each(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& work);

// `work` started on a thread of its own, or run when `get` is called if no
// thread can be started; a fault reaches the caller at `get`.
template <class F>
auto started(F&& work) {
  return std::async(std::launch::async | std::launch::deferred, std::forward<F>(work));
}

}  // namespace corvane
