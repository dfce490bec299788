#include "pkg/zyltunnel/share/tasks.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace share {

struct Tasks::State {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

Tasks::Tasks() : st_(std::make_shared<State>()) {}

bool Tasks::Go(std::function<void()> fn) {
  {
    std::lock_guard l(st_->mu);
    ++st_->running;
  }
  auto done = [st = st_] {
    std::lock_guard l(st->mu);
    if (--st->running == 0) st->cv.notify_all();
  };
  try {
    std::thread([fn = std::move(fn), done]() mutable {
      fn();
      fn = nullptr;  // what fn holds goes before the owner may go
      done();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    fn = nullptr;
    done();
    return false;
  }
}

std::shared_ptr<void> Tasks::Hold() {
  {
    std::lock_guard l(st_->mu);
    ++st_->running;
  }
  return std::shared_ptr<void>(nullptr, [st = st_](void*) {
    std::lock_guard l(st->mu);
    if (--st->running == 0) st->cv.notify_all();
  });
}

void Tasks::Wait() const {
  std::unique_lock l(st_->mu);
  st_->cv.wait(l, [&] { return st_->running == 0; });
}

int Tasks::Running() const {
  std::lock_guard l(st_->mu);
  return st_->running;
}

}  // namespace share
