#pragma once
// The async run time of the command surface: a few task threads that only
// start and answer command tasks, and a blocking pool that runs the slow
// work. A worker that throws is "lost": its command answers its lost-worker
// text (prefix + "task <id> panicked with message \"...\"").
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

class AsyncRuntime {
 public:
  struct Options {
    unsigned task_threads = 2;
    unsigned max_blocking_threads = 512;
    std::chrono::milliseconds blocking_idle{10000};
  };
  AsyncRuntime();
  explicit AsyncRuntime(Options options);
  // Cancels queued workers, waits for running ones and for every thread.
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Runs a short task on a task thread. After shutdown the task still runs,
  // on the caller's thread, so an answer is never lost.
  void spawn(std::function<void()> task);

  // A blocking job: `run(id)` on a pool thread, or `cancel(id)` instead when
  // the run time shuts down before the job started. Exactly one is called.
  struct BlockingJob {
    std::function<void(std::uint64_t id)> run;
    std::function<void(std::uint64_t id)> cancel;
  };
  void spawn_blocking(BlockingJob job);

  // Stops taking new blocking jobs (they are cancelled at once) and cancels
  // the queued ones.
  void shutdown();

 private:
  void task_loop();
  void blocking_loop();

  Options options_;
  std::mutex task_mutex_;
  std::condition_variable task_cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> task_threads_;
  bool tasks_stopping_ = false;

  std::mutex pool_mutex_;
  std::condition_variable pool_cv_;
  std::condition_variable pool_done_cv_;
  std::deque<std::pair<std::uint64_t, BlockingJob>> jobs_;
  unsigned pool_threads_ = 0;
  unsigned pool_idle_ = 0;
  bool pool_stopping_ = false;
};

// The process-wide run time, created on first use and kept to the end.
AsyncRuntime& async_runtime();

// Worker ids, unique in the process.
std::uint64_t next_worker_id();

// "task <id> panicked with message \"<msg>\"" (message as a quoted literal),
// "task <id> panicked", or "task <id> was cancelled".
std::string worker_panic_cause(std::uint64_t id, const char* message);
std::string worker_cancel_cause(std::uint64_t id);
// A text as a double-quoted literal with backslash escapes.
std::string quoted_literal(std::string_view text);

// Runs `work` catching what it throws: the value, or the loss's cause.
template <class F>
auto guard_worker(std::uint64_t id, F& work) -> std::expected<decltype(work()), std::string> {
  try {
    return work();
  } catch (const std::exception& e) {
    return std::unexpected(worker_panic_cause(id, e.what()));
  } catch (...) {
    return std::unexpected(worker_panic_cause(id, nullptr));
  }
}

// For bodies that await more than one worker (they already run on the
// blocking pool): runs `work` on a worker of its own and waits for it. A lost
// worker answers `lost_prefix` followed by the cause.
template <class T>
Result<T> run_worker(AsyncRuntime& runtime, std::string_view lost_prefix, std::function<Result<T>()> work) {
  using Outcome = std::expected<Result<T>, std::string>;
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  runtime.spawn_blocking(AsyncRuntime::BlockingJob{
      [promise, work = std::move(work)](std::uint64_t id) mutable { promise->set_value(guard_worker(id, work)); },
      [promise](std::uint64_t id) { promise->set_value(std::unexpected(worker_cancel_cause(id))); }});
  Outcome outcome = future.get();
  if (!outcome) return std::unexpected(std::string(lost_prefix) + outcome.error());
  return std::move(*outcome);
}

template <class T>
Result<T> run_worker(std::string_view lost_prefix, std::function<Result<T>()> work) {
  return run_worker<T>(async_runtime(), lost_prefix, std::move(work));
}

}  // namespace corvane
