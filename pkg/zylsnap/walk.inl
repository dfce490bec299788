// The listers' shared walk (included by sources.h).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/util/zthread/zthread.h"

namespace zylsnap {

template <class Dir>
void ParallelWalk(unsigned workers, Dir first,
                  const std::function<void(const Dir&, const std::function<void(Dir)>&)>& visit) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Dir> pending{std::move(first)};
  std::size_t outstanding = 1;  // queued or being read
  bool closed = false;
  auto push = [&](Dir d) {
    std::lock_guard lk(mu);
    ++outstanding;
    pending.push_back(std::move(d));
    cv.notify_one();
  };
  auto task = [&] {
    for (;;) {
      Dir d;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return closed || !pending.empty(); });
        if (pending.empty()) return;
        d = std::move(pending.front());
        pending.pop_front();
      }
      visit(d, push);
      std::lock_guard lk(mu);
      if (--outstanding == 0) {
        closed = true;
        cv.notify_all();
      }
    }
  };
  std::vector<zthread::Thread> threads;
  for (unsigned i = 0; i < (workers ? workers : 1); ++i) {
    zthread::Thread t;
    // The system lets this process start no more threads: the walk goes on
    // with those it has, or on the caller's thread alone.
    if (t.Start(task)) break;
    threads.push_back(std::move(t));
  }
  if (threads.empty()) task();
  threads.clear();  // joins them
}

}  // namespace zylsnap
