#pragma once
// A process-wide value that a test may replace with a fresh one for the life
// of a scope, so that one test's poisoned or occupied record never leaks into
// the next.
#include <atomic>

namespace corvane {

template <class T>
class Replaceable {
 public:
  T& get() { return *current_.load(); }

  // Tests only: `get()` answers a fresh value while the scope lives.
  class Scope {
   public:
    explicit Scope(Replaceable& owner) : owner_(owner), previous_(owner.current_.exchange(&fresh_)) {}
    ~Scope() { owner_.current_.store(previous_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    T& value() { return fresh_; }

   private:
    Replaceable& owner_;
    T fresh_;
    T* previous_;
  };

 private:
  T process_{};
  std::atomic<T*> current_{&process_};
};

}  // namespace corvane
