// Threads, and work on an io_context, that their owner waits for.
//
// A listener (TCPProxy) runs its accept loop on a thread of its own, and
// a connection over an opener that is no SSH connection on another; a
// connection spliced with its channel runs on the SSH connection's strand
// instead (share/splice.h) and is counted by a token (Hold). All of them
// use objects of their owner: its logger, its statistics, the opener.
// Tasks counts them so that the owner can wait until all of them have
// finished before it takes those objects down.
//
// Go starts fn through zthread (a thread the system refuses is a false
// answer, never an exception); the thread destroys fn (and so everything
// fn captured) before it counts itself out, so after Wait no thread of the
// group holds or touches anything of the owner's; what remains of such a
// thread is its exit from the thread library, and Wait joins it. Unlike a
// zthread::Group, the last copy of a Tasks may go on one of its own
// threads (the thread then ends unjoined). A thread of the group may start
// more threads in it. Wait must not be called from a thread of its own
// group. Copies share one group.
#pragma once

#include <functional>
#include <memory>

namespace share {

class Tasks {
 public:
  Tasks();
  // Starts fn on a thread of its own; false (fn destroyed unrun) when no
  // thread could be had.
  bool Go(std::function<void()> fn);
  // Counts work that runs on an io_context rather than on a thread of its
  // own (a spliced connection): it is running until the last copy of the
  // returned token is gone.
  std::shared_ptr<void> Hold();
  // Until every thread started so far, and every thread those started,
  // has finished.
  void Wait() const;
  // Threads not yet finished.
  int Running() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace share
