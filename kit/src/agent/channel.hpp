/*
 * Both ends share one state object through shared_ptr, and its mutex guards the queue, the sender
 * count and the receiver flag. Sending appends under the lock and then wakes the reader, which
 * takes messages from the front, oldest first. Destroying the receiver discards what is still
 * queued and makes later sends return false.
 */
#pragma once
// A multi-producer, single-consumer channel. Each sender is an owned handle;
// once every sender is gone and the queue is empty the receiver sees the
// channel as closed, so a reader can tell "nothing yet" from "nobody left".
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  // Raised by the Sender constructor and lowered by drop(); moving a handle leaves it unchanged.
  std::size_t senders = 0;
  bool receiver_alive = true;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  // The source is left null, so its destructor does not lower the count a second time.
  Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      // Gives up the handle's current channel first, or that channel's count would never reach
      // zero.
      drop();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { drop(); }

  Sender clone() const { return Sender(state_); }

  // False when the receiver has gone; the message is then dropped.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    // A reader blocked on an empty queue must recheck the count, or it would sleep out its whole
    // wait after the last sender leaves.
    state_->ready.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

enum class RecvStatus { Message, Timeout, Closed };

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
    }
  }

  // Waits at most `wait` for one message.
  RecvStatus recv_for(std::chrono::nanoseconds wait, std::optional<T>& out) {
    std::unique_lock lock(state_->mutex);
    const bool got = state_->ready.wait_for(
        lock, wait, [&] { return !state_->queue.empty() || state_->senders == 0; });
    // The queue is checked before the count, so messages outlive their senders: with two queued
    // and no sender left, two calls return Message and the third Closed.
    if (!state_->queue.empty()) {
      out.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      return RecvStatus::Message;
    }
    if (got && state_->senders == 0) return RecvStatus::Closed;
    return RecvStatus::Timeout;
  }

  RecvStatus recv(std::optional<T>& out) {
    for (;;) {
      auto s = recv_for(std::chrono::hours(1), out);
      // An hour without a message just starts another wait, so callers never see Timeout.
      if (s != RecvStatus::Timeout) return s;
    }
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<ChannelState<T>>();
  // Counted before the receiver exists, so a new channel does not look closed.
  Sender<T> sender(state);
  return {std::move(sender), Receiver<T>(std::move(state))};
}

}  // namespace corvane
