// The work queue between the listers and the workers.
//
// It is bounded in objects, not in hand-overs: a lister queues a slice of
// objects (the files of one directory, a slice at a time) under one lock
// step, as much of it as there is room for, and a worker takes up to its
// share of what is queued at once. So the bound on memory is the capacity in
// objects, while the lock and the wake-ups are paid once per slice instead
// of once per object.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace zylsnap {

template <class T>
class WorkQueue {
 public:
  explicit WorkQueue(std::size_t capacity) : cap_(capacity ? capacity : 1) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  std::size_t capacity() const { return cap_; }

  // Queues every element of the slice, in order, waiting for room as often
  // as needed. False when the queue is (or gets) closed; what was not queued
  // by then is dropped. The slice is left empty.
  bool Send(std::vector<T>& slice) {
    std::size_t i = 0;
    bool ok = true;
    {
      std::unique_lock lk(mu_);
      while (i < slice.size()) {
        if (q_.size() >= cap_ && !closed_) {
          ++sendWaiting_;
          notFull_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
          --sendWaiting_;
        }
        if (closed_) {
          ok = false;
          break;
        }
        std::size_t n = std::min(cap_ - q_.size(), slice.size() - i);
        for (std::size_t k = 0; k < n; ++k) q_.push_back(std::move(slice[i + k]));
        i += n;
        size_.store(q_.size(), std::memory_order_relaxed);
        wakeReceivers(n);
      }
      // Room left over for another lister that is waiting.
      if (q_.size() < cap_ && sendWaiting_) notFull_.notify_one();
    }
    slice.clear();
    return ok;
  }

  // Moves up to `max` (at least one) elements into `out`, which is cleared
  // first, waiting while the queue is empty. 0 once closed and drained.
  std::size_t Recv(std::vector<T>& out, std::size_t max) {
    out.clear();
    if (max == 0) max = 1;
    std::unique_lock lk(mu_);
    if (q_.empty() && !closed_) {
      ++recvWaiting_;
      notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
      --recvWaiting_;
    }
    std::size_t n = std::min(max, q_.size());
    for (std::size_t k = 0; k < n; ++k) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
    }
    size_.store(q_.size(), std::memory_order_relaxed);
    // A lister waiting for room is woken once the queue is down to half, not
    // for every share taken: it then queues a longer piece per wake-up.
    if (n && sendWaiting_ && q_.size() <= cap_ / 2) notFull_.notify_one();
    // Left over for another worker that is waiting.
    if (!q_.empty() && recvWaiting_) notEmpty_.notify_one();
    return n;
  }

  // Idempotent. Receivers drain what is queued, then get 0.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  // The number of objects queued, read without the lock.
  std::size_t Size() const { return size_.load(std::memory_order_relaxed); }

 private:
  // One waiting receiver per object queued, at most as many as wait; each
  // one woken passes the rest on (Recv), so none is left asleep on work.
  void wakeReceivers(std::size_t n) {
    if (!recvWaiting_) return;
    if (n >= recvWaiting_) notEmpty_.notify_all();
    else notEmpty_.notify_one();
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  std::atomic<std::size_t> size_{0};
  std::size_t sendWaiting_ = 0, recvWaiting_ = 0;
  bool closed_ = false;
};

}  // namespace zylsnap
