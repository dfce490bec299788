#include "pkg/birpc/taskpool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "pkg/util/iospin/iospin.h"

namespace birpc {

struct TaskPool::State {
  const std::size_t max;
  const Starter start;
  const std::chrono::milliseconds idleTime;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> handed;  // never more than idle
  std::atomic<std::size_t> handedCount{0};    // handed.size(), for spinners
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t spinning = 0;  // idle threads looking before they sleep

  State(std::size_t m, Starter s, std::chrono::milliseconds i) : max(m), start(std::move(s)), idleTime(i) {}

  static void Work(std::shared_ptr<State> st, std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;  // let go of what the task holds before waiting
      std::unique_lock lk(st->mu);
      ++st->idle;
      if (st->handed.empty()) {
        // The next request of a busy caller usually comes within the
        // spin: taken then without a wake-up. A task handed meanwhile
        // wakes no one (the predicate below finds it).
        ++st->spinning;
        lk.unlock();
        iospin::Await([&] { return st->handedCount.load(std::memory_order_acquire) > 0; });
        lk.lock();
        --st->spinning;
      }
      st->cv.wait_for(lk, st->idleTime, [&] { return !st->handed.empty(); });
      --st->idle;
      if (st->handed.empty()) {
        --st->threads;
        return;
      }
      task = std::move(st->handed.front());
      st->handed.pop_front();
      st->handedCount.store(st->handed.size(), std::memory_order_release);
    }
  }
};

TaskPool::TaskPool(std::size_t max, Starter start, std::chrono::milliseconds idle) {
  if (!start) {
    start = [](std::function<void()> fn) {
      try {
        std::thread(std::move(fn)).detach();
        return true;
      } catch (const std::system_error&) {
        return false;
      }
    };
  }
  st_ = std::make_shared<State>(max, std::move(start), idle);
}

bool TaskPool::TryRunIdle(std::function<void()> task) { return hand(task, false); }

bool TaskPool::TryRun(std::function<void()> task) { return hand(task, true); }

bool TaskPool::hand(std::function<void()>& task, bool start) {
  {
    std::unique_lock lk(st_->mu);
    if (st_->idle > st_->handed.size()) {
      st_->handed.push_back(std::move(task));
      st_->handedCount.store(st_->handed.size(), std::memory_order_release);
      // Spinning threads take one task each; for a task beyond those, a
      // sleeping one is woken, once the lock is free (it would only wait
      // for it again).
      const bool wake = st_->handed.size() > st_->spinning;
      lk.unlock();
      if (wake) st_->cv.notify_one();
      return true;
    }
    if (!start || st_->threads >= st_->max) return false;
    ++st_->threads;
  }
  if (st_->start([st = st_, task = std::move(task)]() mutable { State::Work(std::move(st), std::move(task)); }))
    return true;
  std::lock_guard lk(st_->mu);
  --st_->threads;
  return false;
}

std::size_t TaskPool::Threads() const {
  std::lock_guard lk(st_->mu);
  return st_->threads;
}

}  // namespace birpc
