#include "pkg/util/zthread/zthread.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>

namespace zthread {

namespace {

zerr::Error Refused(int err) { return zerr::Error::Sys(err).Wrap("start thread"); }

// Makes a std::thread running fn, or says why the system gave none.
zerr::Error Make(std::thread& t, std::function<void()> fn) {
  try {
    t = std::thread(std::move(fn));
    return {};
  } catch (const std::system_error& e) {
    return Refused(e.code().value() != 0 ? e.code().value() : EAGAIN);
  } catch (const std::bad_alloc&) {
    return Refused(ENOMEM);
  }
}

}  // namespace

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    Join();
    t_ = std::move(o.t_);
  }
  return *this;
}

zerr::Error Thread::Start(std::function<void()> fn) {
  Join();
  return Make(t_, std::move(fn));
}

void Thread::Join() {
  if (!t_.joinable()) return;
  if (t_.get_id() == std::this_thread::get_id()) t_.detach();
  else t_.join();
}

struct Group::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};

Group::Group() : st_(std::make_shared<State>()) {}

Group::~Group() { Wait(); }

zerr::Error Group::Go(std::function<void()> fn) {
  // The thread holds the count's state, not the group: it may go on for
  // the instant after the count ends. Made before the count is taken: no
  // memory for it is a refusal like the others, and counts nothing.
  std::function<void()> body;
  try {
    body = [st = st_, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what fn held goes before the count ends
      std::lock_guard lk(st->mu);
      if (--st->running == 0) st->cv.notify_all();
    };
  } catch (const std::bad_alloc&) {
    return Refused(ENOMEM);
  }
  {
    std::lock_guard lk(st_->mu);
    ++st_->running;
  }
  std::thread t;
  auto err = Make(t, std::move(body));
  if (err) {
    std::lock_guard lk(st_->mu);
    if (--st_->running == 0) st_->cv.notify_all();
    return err;
  }
  t.detach();
  return {};
}

void Group::Wait() {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->running == 0; });
}

std::size_t Group::Running() const {
  std::lock_guard lk(st_->mu);
  return st_->running;
}

Group& Background() {
  static auto* g = new Group;  // never destroyed: its threads may run at exit
  return *g;
}

}  // namespace zthread
