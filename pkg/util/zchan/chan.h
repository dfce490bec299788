// Typed, bounded, closable queue between threads (the blocking side of the
// runtime model). Senders wait while it is full; receivers wait while it is
// empty; Close wakes everyone: later sends fail, receives drain what is left
// and then report the end. Waiters are woken after the lock is let go, so a
// sender must keep the queue alive through its call (hold its ChanPtr), not
// rely on the receiver to.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace zchan {

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t capacity() const { return cap_; }

  // Waits while full. False when the queue is (or gets) closed; the value is
  // then not queued.
  bool Send(T v) {
    {
      std::unique_lock lk(mu_);
      notFull_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
      if (closed_) return false;
      q_.push_back(std::move(v));
      mark();
    }
    // Woken after the lock is let go: a receiver woken under it would only
    // go to sleep again on the lock.
    notEmpty_.notify_one();
    return true;
  }

  // Never waits. False when full or closed.
  bool TrySend(T v) { return tryPush(std::move(v), false); }

  // As TrySend, closing the queue with the same step when the value goes
  // in (the last value of a queue wakes its receiver once).
  bool TrySendLast(T v) { return tryPush(std::move(v), true); }

  // As TrySend (last: TrySendLast), but a waiting receiver is left asleep
  // until the sender calls Wake(last): a sender that holds a lock of its own
  // wakes the receiver once it has let go of it, so that the lock is not held
  // through the wake-up nor the receiver put to sleep again on it.
  bool TrySendQuiet(T v, bool last) { return tryPush(std::move(v), last, false); }
  void Wake(bool last) {
    if (!last) {
      notEmpty_.notify_one();
      return;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  // Waits for a value; nullopt once closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return popLocked();
  }

  // As Recv, giving up after the timeout (nullopt, with TimedOut() telling why).
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> d, bool* timedOut = nullptr) {
    std::unique_lock lk(mu_);
    bool ready = notEmpty_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); });
    if (timedOut) *timedOut = !ready;
    if (!ready) return std::nullopt;
    return popLocked();
  }

  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    return popLocked();
  }

  // Idempotent.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      mark();
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  // Closes and drops whatever is still queued.
  void CloseAndDrain() {
    std::lock_guard lk(mu_);
    closed_ = true;
    q_.clear();
    mark();
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  // True when a Recv would not wait now: a value is queued or the queue is
  // closed. Lock-free, for a receiver that polls a moment before it sleeps;
  // the answer may change at once.
  bool Ready() const { return ready_.load(std::memory_order_acquire); }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  bool tryPush(T&& v, bool last, bool wake = true) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
      if (last) closed_ = true;
      mark();
    }
    if (wake) Wake(last);
    return true;
  }

  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    mark();
    notFull_.notify_one();
    return v;
  }

  // Under mu_, after every change of q_ or closed_.
  void mark() { ready_.store(closed_ || !q_.empty(), std::memory_order_release); }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
  std::atomic<bool> ready_{false};
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <class T>
ChanPtr<T> MakeChan(std::size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}

}  // namespace zchan
