// A bounded set of threads for an endpoint's request tasks.
//
// Threads are made on demand up to a limit and end after a spell without
// work. TryRun hands a task to an idle thread or to a new one; it never
// queues a task that no thread is free to take, so when the limit is reached
// (or the system cannot make a thread) it refuses at once and the caller
// answers the request with an error. Safe to call from any thread; the
// threads keep the pool's state alive, so the pool may go first.
//
// Every task handed has an idle thread set aside for it, but not every one
// wakes its thread at once. While a few threads are awake (busy, or looking
// for work before they sleep) a task waits for one of them to finish: a
// burst of small requests is then served by those few, one after another,
// instead of waking a thread each. A task still waiting after a short
// delay wakes its own thread, so a task that blocks (a hung file system)
// holds back those behind it by that delay at most.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace birpc {

// How many threads a burst keeps awake, and how long a task waits for one
// of them before its own thread is woken.
struct TaskPace {
  std::size_t awake = 4;
  std::chrono::microseconds wait{200};
};

class TaskPool {
 public:
  // Starts a thread running fn; false when the system has none to give.
  using Starter = std::function<bool(std::function<void()> fn)>;

  using Pace = TaskPace;

  // At most max threads; start makes them (empty: zthread::Background()).
  explicit TaskPool(std::size_t max, Starter start = {}, std::chrono::milliseconds idle = std::chrono::seconds(30),
                    Pace pace = {});
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs task on a thread of the pool. False, with task not run, when every
  // thread is busy and no other can be made.
  bool TryRun(std::function<void()> task);
  // As TryRun, but only a thread that is idle already takes it: never
  // makes one (for a network thread, which must not wait for that).
  bool TryRunIdle(std::function<void()> task);
  // As TryRun, but the task never waits for an awake thread: for one that
  // others wait on (a connection's next reader).
  bool TryRunAtOnce(std::function<void()> task);

  // Said by a task on a pool thread that will last (a connection's reader,
  // a streamed reply): it no longer counts among the threads a burst
  // keeps awake, so the tasks handed while it runs do not wait for it.
  // Linger(false) takes that back (the thread goes on with short work).
  // Does nothing on another thread.
  static void Linger(bool lasts = true);

  // Threads now alive (busy or idle), not counting the one that, while
  // there are any, wakes threads for tasks that waited.
  std::size_t Threads() const;
  // Of those, the ones without a task.
  std::size_t IdleThreads() const;

 private:
  // Hands task to an idle thread, or (start) to a new one. When false,
  // task is left as it was unless making a thread for it failed.
  bool hand(std::function<void()>& task, bool start, bool atOnce = false);
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace birpc
