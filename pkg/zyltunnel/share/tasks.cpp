#include "pkg/zyltunnel/share/tasks.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/util/zthread/zthread.h"

namespace share {

struct Tasks::State {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::list<zthread::Thread> threads;  // started and not yet joined
  std::vector<std::thread::id> ended;  // of those, the ones whose work is done

  // Only when no thread of the group holds the state any more: every one
  // has finished its work and is leaving, or is this very thread (the
  // owner never waited), which ends without a join (zthread::Thread::Join).
  ~State() {
    for (auto& t : threads) t.Join();
  }

  // Joins the threads whose work is done; they are on their way out.
  void Reap() {
    std::list<zthread::Thread> done;
    {
      std::lock_guard l(mu);
      for (auto it = threads.begin(); it != threads.end();) {
        auto e = std::find(ended.begin(), ended.end(), it->Id());
        if (e == ended.end()) {
          ++it;
          continue;
        }
        ended.erase(e);
        auto next = std::next(it);
        done.splice(done.end(), threads, it);
        it = next;
      }
    }
    for (auto& t : done) t.Join();
  }
};

Tasks::Tasks() : st_(std::make_shared<State>()) {}

bool Tasks::Go(std::function<void()> fn) {
  st_->Reap();
  std::lock_guard l(st_->mu);
  ++st_->running;
  auto& t = st_->threads.emplace_back();
  // The thread counts itself out under mu, which this start holds: its
  // entry is complete before it can be reaped.
  auto err = t.Start([fn = std::move(fn), st = st_]() mutable {
    fn();
    fn = nullptr;  // what fn holds goes before the owner may go
    std::lock_guard g(st->mu);
    st->ended.push_back(std::this_thread::get_id());
    if (--st->running == 0) st->cv.notify_all();
  });
  if (!err) return true;
  st_->threads.pop_back();
  --st_->running;
  return false;
}

std::shared_ptr<void> Tasks::Hold() {
  {
    std::lock_guard l(st_->mu);
    ++st_->running;
  }
  return std::shared_ptr<void>(nullptr, [st = st_](void*) {
    std::lock_guard g(st->mu);
    if (--st->running == 0) st->cv.notify_all();
  });
}

void Tasks::Wait() const {
  std::list<zthread::Thread> all;
  {
    std::unique_lock l(st_->mu);
    st_->cv.wait(l, [&] { return st_->running == 0; });
    all.swap(st_->threads);
    st_->ended.clear();
  }
  for (auto& t : all) t.Join();
}

int Tasks::Running() const {
  std::lock_guard l(st_->mu);
  return st_->running;
}

}  // namespace share
