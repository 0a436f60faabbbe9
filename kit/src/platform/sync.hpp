#pragma once
// A process-wide mutex that becomes unusable once a holder failed while
// holding it: the guarded state may be half-updated, so later callers get
// their French text instead of touching it.
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/error.hpp"

namespace corvane {

template <class T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  // Runs `fn(T&)` under the lock. When the mutex is poisoned, or `fn` throws
  // (which poisons it), the result is `poisoned_text`.
  template <class F>
  auto with(F&& fn, std::string_view poisoned_text)
      -> Result<std::invoke_result_t<F, T&>> {
    using R = std::invoke_result_t<F, T&>;
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(std::string(poisoned_text));
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(std::forward<F>(fn), value_);
        return {};
      } else {
        return std::invoke(std::forward<F>(fn), value_);
      }
    } catch (...) {
      poisoned_ = true;
      return std::unexpected(std::string(poisoned_text));
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }
  // For tests and for the rare holder that detects its own half-update.
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

// The one PoisonMutex of `T` in the process. Each guarded store names its
// own tag type (in its unnamed namespace) so that no two share one.
template <class T>
PoisonMutex<T>& process_mutex() {
  static PoisonMutex<T> mutex;
  return mutex;
}

}  // namespace corvane
