#pragma once
// A bounded queue between tasks. Capacity 0 is a true hand-over: send returns only once a
// receiver has taken the value.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace base {

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while the channel is full (or, for capacity 0, until a receiver takes the value).
  // Returns false when the channel is closed, or `stop` is requested, before the value is taken.
  bool send(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      if (!cv_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; })) return false;
      if (closed_) return false;
      items_.push_back({std::move(value), 0});
      cv_.notify_all();
      return true;
    }
    if (closed_) return false;
    const std::uint64_t ticket = ++lastTicket_;
    items_.push_back({std::move(value), ticket});
    cv_.notify_all();
    // A hand-over is complete once the receiver has counted our ticket as taken.
    const bool taken =
        cv_.wait(lock, stop, [&] { return takenTicket_ >= ticket || closed_; }) && takenTicket_ >= ticket;
    if (!taken) dropTicket(ticket);
    return taken;
  }

  // Never blocks: succeeds only when there is room (capacity 0: a receiver is already waiting).
  bool try_send(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ > 0) {
      if (items_.size() >= capacity_) return false;
      items_.push_back({std::move(value), 0});
    } else {
      if (waitingReceivers_ <= items_.size()) return false;
      // The waiting receiver is committed to this value; no need to wait for it.
      items_.push_back({std::move(value), ++lastTicket_});
    }
    cv_.notify_all();
    return true;
  }

  // Blocks until a value arrives; nothing once the channel is closed and drained or `stop`
  // is requested.
  std::optional<T> recv(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    ++waitingReceivers_;
    cv_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    --waitingReceivers_;
    return takeLocked();
  }

  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    ++waitingReceivers_;
    cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    --waitingReceivers_;
    return takeLocked();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

  // Wakes every waiter. Buffered values can still be received; pending hand-overs fail.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  struct Item {
    T value;
    std::uint64_t ticket;  // hand-over number, 0 for buffered values
  };

  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.ticket != 0) {
      takenTicket_ = item.ticket;
    }
    cv_.notify_all();
    return std::move(item.value);
  }

  void dropTicket(std::uint64_t ticket) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->ticket == ticket) {
        items_.erase(it);
        return;
      }
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;           // guards everything below
  std::condition_variable_any cv_;  // any change of items_, closed_ or takenTicket_
  std::deque<Item> items_;
  std::size_t waitingReceivers_ = 0;
  std::uint64_t lastTicket_ = 0;
  std::uint64_t takenTicket_ = 0;
  bool closed_ = false;
};

}  // namespace base
