// A started child process whose output (standard error merged, or not read)
// a thread of its own collects, so that a test can show it when the child
// misbehaves. The destructor kills the child (SIGKILL), joins the reader and
// reaps the child.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "pkg/util/subproc/subproc.h"

namespace testsupport {

class LoggedChild {
 public:
  explicit LoggedChild(subproc::Process p) : p_(std::move(p)) {
    drain_ = std::thread([this] {
      (void)p_.Drain(
          [this](std::string_view s) {
            std::lock_guard lk(mu_);
            log_.append(s);
            grew_.notify_all();
          },
          {});
    });
  }
  ~LoggedChild() {
    (void)p_.Signal(SIGKILL);
    drain_.join();
    p_.Wait();
  }
  LoggedChild(const LoggedChild&) = delete;
  LoggedChild& operator=(const LoggedChild&) = delete;

  // All the child wrote so far.
  std::string Log() const {
    std::lock_guard lk(mu_);
    return log_;
  }

  // Waits until the output holds text (the reader may still be behind what
  // the child already wrote); false when it does not within the bound.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return grew_.wait_for(lk, bound, [&] { return log_.find(text) != std::string::npos; });
  }

 private:
  subproc::Process p_;
  mutable std::mutex mu_;
  mutable std::condition_variable grew_;
  std::string log_;
  std::thread drain_;
};

}  // namespace testsupport
