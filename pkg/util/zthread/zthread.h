// Starting threads. The code base starts its threads here, and a start
// the system refuses (no memory for a stack, a task limit reached) is an
// error the caller answers with, never an exception that ends the process.
//
// Two owners:
// - Thread: one thread, joined by its owner (Join, or the destructor).
// - Group: threads that run on their own; the group counts them and its
//   destructor (or Wait) returns only once every one has ended, so none
//   outlives what its owner gave it. A group's threads must not wait for
//   their own group.
// Background() is the group of threads that serve for the whole life of the
// process (it is never destroyed).
//
// A thread whose function throws ends the process, as with std::thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "pkg/util/zerr/error.h"

namespace zthread {

class Thread {
 public:
  Thread() = default;
  // Joins a thread still held.
  ~Thread() { Join(); }
  Thread(Thread&&) noexcept = default;
  // Joins the thread this one held before taking o's.
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs fn on a new thread, after joining one still held. When the system
  // gives no thread, an error (its code the errno, EAGAIN as a rule) and fn
  // is neither run nor kept.
  zerr::Error Start(std::function<void()> fn);
  // True while a thread is held (started and not yet joined).
  bool Joinable() const { return t_.joinable(); }
  // Waits for the thread to end; nothing when none is held. Called on the
  // thread itself (its owner goes on its own thread, which is then at its
  // end and uses nothing of the owner's after), it lets the thread end
  // without a join.
  void Join();
  std::thread::id Id() const { return t_.get_id(); }

 private:
  std::thread t_;
};

class Group {
 public:
  Group();
  // Waits for every thread of the group.
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs fn on a new thread of the group; the same errors as Thread::Start.
  zerr::Error Go(std::function<void()> fn);
  // Waits until no thread of the group runs.
  void Wait();
  // Threads of the group still running.
  std::size_t Running() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// The group for threads that last as long as the process.
Group& Background();

}  // namespace zthread
