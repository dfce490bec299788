#include "pkg/birpc/taskpool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "pkg/util/iospin/iospin.h"
#include "pkg/util/zthread/zthread.h"

namespace birpc {

namespace {
using Clock = std::chrono::steady_clock;
}

struct TaskPool::State {
  const std::size_t max;
  const Starter start;
  const std::chrono::milliseconds idleTime;
  const Pace pace;

  struct Handed {
    std::function<void()> fn;
    Clock::time_point at;
  };

  mutable std::mutex mu;
  std::condition_variable cv;               // idle threads sleep on it
  std::condition_variable watchCv;          // the watcher sleeps on it
  std::deque<Handed> handed;                // never more than idle
  std::atomic<std::size_t> handedCount{0};  // handed.size(), for spinners
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t spinning = 0;  // idle threads looking before they sleep
  std::size_t waking = 0;    // sleepers notified and not yet up (at most)
  std::size_t lasting = 0;   // busy with a task that said it lasts (Linger)

  // The pool whose task runs on this thread, and whether it said it lasts.
  static thread_local State* tlsState;
  static thread_local bool tlsLasting;
  // The watcher wakes a thread for each task that waited too long. It is
  // not one of the pool's threads (a Starter's limits are for those).
  // While it is not running, every task wakes a thread.
  enum class Watcher { kNone, kUp, kFailed } watcher = Watcher::kNone;
  Clock::time_point failedAt;  // of the last start that failed
  bool armed = false;          // tasks wait on busy threads: the watcher minds them
  bool closed = false;         // the pool is gone: the watcher ends

  State(std::size_t m, Starter s, std::chrono::milliseconds i, Pace p)
      : max(m), start(std::move(s)), idleTime(i), pace(p) {}

  // Threads that will come for a handed task without another wake-up: the
  // busy ones when they finish, the spinning ones, the ones woken.
  std::size_t awake() const { return threads - idle - lasting + spinning + waking; }

  // Wakes a sleeper for every handed task no thread is coming for yet.
  void wakeForWaiting(std::unique_lock<std::mutex>& lk) {
    const std::size_t coming = spinning + waking;
    const std::size_t n = handed.size() > coming ? handed.size() - coming : 0;
    if (n == 0) return;
    waking += n;
    lk.unlock();
    for (std::size_t i = 0; i < n; ++i) cv.notify_one();
    lk.lock();
  }

  // A thread ends; the watcher ends with the last one.
  void leave(std::unique_lock<std::mutex>& lk) {
    if (--threads > 0) return;
    lk.unlock();
    watchCv.notify_all();
  }

  // True when the caller is to start the watcher: it is not running, and
  // a thread of the pool (never a network thread that hands tasks) has
  // work; after a failure, a thread just made (fresh) tries again, and
  // any thread once the idle time has passed.
  // It ends after the pool's idle time without tasks to mind.
  bool claimWatcher(bool fresh) {
    if (closed || watcher == Watcher::kUp) return false;
    if (watcher == Watcher::kFailed && !fresh && Clock::now() - failedAt < idleTime) return false;
    watcher = Watcher::kUp;
    return true;
  }
  static void StartWatcher(const std::shared_ptr<State>& st) {
    if (!zthread::Background().Go([st] { Watch(st); })) return;
    // Meanwhile every task wakes a thread of its own; claimWatcher says
    // when a thread tries again.
    std::unique_lock lk(st->mu);
    st->watcher = Watcher::kFailed;
    st->failedAt = Clock::now();
    st->armed = false;
    st->wakeForWaiting(lk);
  }

  static void Work(std::shared_ptr<State> st, std::function<void()> task) {
    bool watch;
    {
      std::lock_guard lk(st->mu);
      watch = st->claimWatcher(true);
    }
    for (;;) {
      if (watch) StartWatcher(st);
      tlsState = st.get();
      task();
      task = nullptr;  // let go of what the task holds before waiting
      tlsState = nullptr;
      std::unique_lock lk(st->mu);
      if (tlsLasting) {
        tlsLasting = false;
        --st->lasting;
      }
      ++st->idle;
      if (st->handed.empty() && st->awake() < st->pace.awake) {
        // The next request of a busy caller usually comes within the
        // spin: taken then without a wake-up. A task handed meanwhile
        // wakes no one (the loop below finds it). Beyond the threads a
        // burst keeps awake, a thread sleeps at once.
        ++st->spinning;
        lk.unlock();
        iospin::Await([&] { return st->handedCount.load(std::memory_order_acquire) > 0; });
        lk.lock();
        --st->spinning;
      }
      const auto until = Clock::now() + st->idleTime;
      while (st->handed.empty()) {
        const bool timedOut = st->cv.wait_until(lk, until) == std::cv_status::timeout;
        // Counted down on every return, which may be spurious or after a
        // time-out: too low a count costs a spare wake-up, too high a one
        // could leave a task asleep.
        if (st->waking > 0) --st->waking;
        if (timedOut) break;
      }
      --st->idle;
      if (st->handed.empty()) {
        st->leave(lk);
        return;
      }
      task = std::move(st->handed.front().fn);
      st->handed.pop_front();
      st->handedCount.store(st->handed.size(), std::memory_order_release);
      watch = st->claimWatcher(false);
    }
  }

  static void Watch(std::shared_ptr<State> st) {
    std::unique_lock lk(st->mu);
    for (;;) {
      if (!st->armed && !st->closed && st->threads > 0 &&
          !st->watchCv.wait_for(lk, st->idleTime, [&] { return st->armed || st->closed || st->threads == 0; })) {
        st->watcher = Watcher::kNone;  // idle: a thread with work starts another
        return;
      }
      if (st->closed || st->threads == 0) {
        // With no thread left, no task is waiting either.
        st->wakeForWaiting(lk);
        st->armed = false;
        st->watcher = Watcher::kNone;
        return;
      }
      if (st->handed.empty()) {
        st->armed = false;
        continue;
      }
      const auto due = st->handed.front().at + st->pace.wait;
      if (Clock::now() < due) {
        st->watchCv.wait_until(lk, due);
        continue;
      }
      st->armed = false;
      st->wakeForWaiting(lk);
    }
  }
};

TaskPool::TaskPool(std::size_t max, Starter start, std::chrono::milliseconds idle, Pace pace) {
  if (!start) {
    start = [](std::function<void()> fn) { return !zthread::Background().Go(std::move(fn)); };
  }
  pace.awake = std::max<std::size_t>(pace.awake, 1);
  st_ = std::make_shared<State>(max, std::move(start), idle, pace);
}

thread_local TaskPool::State* TaskPool::State::tlsState = nullptr;
thread_local bool TaskPool::State::tlsLasting = false;

void TaskPool::Linger(bool lasts) {
  State* st = State::tlsState;
  if (!st || State::tlsLasting == lasts) return;
  std::unique_lock lk(st->mu);
  State::tlsLasting = lasts;
  if (!lasts) {
    --st->lasting;
    return;
  }
  ++st->lasting;
  // A task that waited for this thread is woken now rather than by the
  // watcher.
  if (st->handed.size() > st->spinning + st->waking && st->awake() < st->pace.awake) {
    ++st->waking;
    lk.unlock();
    st->cv.notify_one();
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
  }
  st_->watchCv.notify_all();
}

bool TaskPool::TryRunIdle(std::function<void()> task) { return hand(task, false); }

bool TaskPool::TryRun(std::function<void()> task) { return hand(task, true); }

bool TaskPool::TryRunAtOnce(std::function<void()> task) { return hand(task, true, true); }

bool TaskPool::hand(std::function<void()>& task, bool start, bool atOnce) {
  {
    std::unique_lock lk(st_->mu);
    if (st_->idle > st_->handed.size()) {
      if (atOnce) {
        // First in line, for the thread woken below; the watcher still
        // times the tasks behind it from the oldest one's hand-over.
        st_->handed.push_front({std::move(task), st_->handed.empty() ? Clock::now() : st_->handed.front().at});
      } else {
        st_->handed.push_back({std::move(task), Clock::now()});
      }
      st_->handedCount.store(st_->handed.size(), std::memory_order_release);
      // Spinning and woken threads take one task each. A task beyond
      // those waits for a busy thread while few are awake (the watcher
      // minds it); otherwise it wakes a sleeper, once the lock is free
      // (it would only wait for it again).
      bool wake = false, arm = false;
      if (st_->handed.size() > st_->spinning + st_->waking) {
        if (!atOnce && st_->watcher == State::Watcher::kUp && st_->awake() >= st_->pace.awake) {
          arm = !st_->armed;
          st_->armed = true;
        } else {
          ++st_->waking;
          wake = true;
        }
      }
      lk.unlock();
      if (wake) st_->cv.notify_one();
      if (arm) st_->watchCv.notify_one();
      return true;
    }
    if (!start || st_->threads >= st_->max) return false;
    ++st_->threads;
  }
  if (st_->start([st = st_, task = std::move(task)]() mutable { State::Work(std::move(st), std::move(task)); }))
    return true;
  std::unique_lock lk(st_->mu);
  st_->leave(lk);
  return false;
}

std::size_t TaskPool::Threads() const {
  std::lock_guard lk(st_->mu);
  return st_->threads;
}

std::size_t TaskPool::IdleThreads() const {
  std::lock_guard lk(st_->mu);
  return st_->idle;
}

}  // namespace birpc
