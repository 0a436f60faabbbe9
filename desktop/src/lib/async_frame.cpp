/*
 * Runs work on two separate sets of threads: a fixed group that takes short tasks from one queue,
 * and a pool that starts detached threads on demand for blocking jobs and lets them end when idle.
 * Each side has its own mutex, queue and stopping flag, and callbacks run with the lock released.
 * shutdown() stops only the blocking side; the destructor calls it, waits for the pool to empty,
 * then drains and joins the task threads. The remaining functions hand out worker ids and build
 * the texts for lost workers.
 */
#include "lib/async_frame.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <system_error>

namespace corvane {

AsyncRuntime::AsyncRuntime() : AsyncRuntime(Options{}) {}

AsyncRuntime::AsyncRuntime(Options options) : options_(options) {
  // Zero is raised to one, since without a task thread a queued task would wait forever.
  for (unsigned i = 0; i < std::max(1u, options_.task_threads); ++i) {
    task_threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "cmd-task");
      task_loop();
    });
  }
}

AsyncRuntime::~AsyncRuntime() {
  // The order matters: pool jobs end while the task threads still run, so a task spawned by such a
  // job is queued and drained before the join.
  shutdown();
  {
    std::unique_lock lock(pool_mutex_);
    pool_done_cv_.wait(lock, [this] { return pool_threads_ == 0; });
  }
  {
    std::lock_guard lock(task_mutex_);
    tasks_stopping_ = true;
  }
  task_cv_.notify_all();
  for (auto& t : task_threads_) t.join();
}

void AsyncRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(task_mutex_);
    if (!tasks_stopping_) {
      tasks_.push_back(std::move(task));
      task_cv_.notify_one();
      return;
    }
  }
  task();
}

void AsyncRuntime::task_loop() {
  std::unique_lock lock(task_mutex_);
  for (;;) {
    task_cv_.wait(lock, [this] { return tasks_stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping and drained
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task answers its own failures; nothing may escape into the loop.
    }
    lock.lock();
  }
}

void AsyncRuntime::spawn_blocking(BlockingJob job) {
  std::uint64_t id = next_worker_id();
  std::unique_lock lock(pool_mutex_);
  if (pool_stopping_) {
    lock.unlock();
    if (job.cancel) job.cancel(id);
    return;
  }
  jobs_.emplace_back(id, std::move(job));
  // Idle threads stay counted until they wake, so each one is matched against one queued job. With
  // one idle thread, a first job starts nothing (1 > 1 is false), while a second queued before it
  // wakes does (2 > 1).
  if (jobs_.size() > pool_idle_ && pool_threads_ < options_.max_blocking_threads) {
    ++pool_threads_;
    try {
      std::thread([this] {
        pthread_setname_np(pthread_self(), "cmd-blocking");
        blocking_loop();
      }).detach();
    } catch (const std::system_error&) {
      --pool_threads_;
      // No thread at all to run it: the job is cancelled now rather than
      // left queued with nobody to answer its invoke. Otherwise a running
      // pool thread takes it when free.
      if (pool_threads_ == 0) {
        BlockingJob dropped = std::move(jobs_.back().second);
        jobs_.pop_back();
        lock.unlock();
        if (dropped.cancel) dropped.cancel(id);
        return;
      }
    }
  }
  pool_cv_.notify_one();
}

void AsyncRuntime::blocking_loop() {
  std::unique_lock lock(pool_mutex_);
  for (;;) {
    if (jobs_.empty() && !pool_stopping_) {
      ++pool_idle_;
      bool woke = pool_cv_.wait_for(lock, options_.blocking_idle, [this] { return pool_stopping_ || !jobs_.empty(); });
      --pool_idle_;
      if (!woke) break;  // idle long enough: give the thread back
    }
    if (jobs_.empty()) break;  // stopping
    auto [id, job] = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job.run(id);
    } catch (...) {
      // Jobs guard themselves (guard_worker); this is the last fence.
    }
    lock.lock();
  }
  // The lock is held from the decision to leave through this count, so spawn_blocking cannot
  // mistake a departing thread for an available one. Notifying under the lock also keeps the
  // destructor from going on before the call returns.
  --pool_threads_;
  pool_done_cv_.notify_all();
}

void AsyncRuntime::shutdown() {
  std::deque<std::pair<std::uint64_t, BlockingJob>> cancelled;
  {
    std::lock_guard lock(pool_mutex_);
    pool_stopping_ = true;
    // Taking the queue under the lock lets the cancel callbacks run without it. A second call
    // finds the queue empty, so no job is cancelled twice.
    cancelled.swap(jobs_);
  }
  pool_cv_.notify_all();
  for (auto& [id, job] : cancelled)
    if (job.cancel) job.cancel(id);
}

AsyncRuntime& async_runtime() {
  // Never destroyed: workers may still run while the process ends.
  static AsyncRuntime* runtime = new AsyncRuntime();
  return *runtime;
}

std::uint64_t next_worker_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string worker_panic_cause(std::uint64_t id, const char* message) {
  if (message == nullptr) return fmt::format("task {} panicked", id);
  return fmt::format("task {} panicked with message {}", id, quoted_literal(message));
}

std::string worker_cancel_cause(std::uint64_t id) { return fmt::format("task {} was cancelled", id); }

}  // namespace corvane
