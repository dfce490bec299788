// Wake-ups of sleeping threads, left to threads that spin anyway.
//
// On a virtual machine, waking a thread that sleeps costs the waker tens of
// microseconds. A connection's reading thread that hands answers to many
// sleeping callers would spend its time on those wake-ups and read nothing
// meanwhile. While some caller spins for its own answer, the reading
// thread leaves the wake-up here instead, and the spinner does it between
// two looks at its own queue: the wake-ups are spread over the spinners'
// cores, and the reading thread goes on reading.
//
// Nothing handed is left behind: a job is queued only while a spinner is
// in, and the last spinner to leave does what is still queued before it
// goes. A spinner stays in for one spin at most.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace birpc {

// Job: a value that does its wake-up when called (cheap to move).
template <class Job>
class WakeRelay {
 public:
  explicit WakeRelay(std::size_t maxSpinners) : max_(maxSpinners) {}
  WakeRelay(const WakeRelay&) = delete;
  WakeRelay& operator=(const WakeRelay&) = delete;

  // Does job now, or leaves it to a spinner when one is in and has none
  // waiting yet: a job never waits behind another's wake-up, and when the
  // spinners have their hands full the caller does its own share.
  void Hand(Job job) {
    {
      std::lock_guard lk(mu_);
      if (jobs_.size() < spinners_) {
        jobs_.push_back(std::move(job));
        queued_.store(true, std::memory_order_release);
        return;
      }
    }
    job();
  }

  // Takes a spinner's place: false when all are taken (the caller then
  // waits without spinning). Each true is followed by one Leave.
  bool Enter() {
    std::lock_guard lk(mu_);
    if (spinners_ >= max_) return false;
    ++spinners_;
    return true;
  }

  // Does one queued job, if any; true when it did one. For a spinner, between
  // two looks at what it waits for.
  bool RunOne() {
    if (!queued_.load(std::memory_order_acquire)) return false;
    Job job;
    {
      std::lock_guard lk(mu_);
      if (jobs_.empty()) return false;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(!jobs_.empty(), std::memory_order_release);
    }
    job();
    return true;
  }

  // Gives the place back. The last spinner out does every job still queued.
  void Leave() {
    std::deque<Job> rest;
    {
      std::lock_guard lk(mu_);
      if (--spinners_ > 0) return;
      rest.swap(jobs_);
      queued_.store(false, std::memory_order_release);
    }
    for (auto& job : rest) job();
  }

 private:
  const std::size_t max_;
  std::mutex mu_;
  std::size_t spinners_ = 0;
  std::deque<Job> jobs_;
  std::atomic<bool> queued_{false};  // !jobs_.empty(), for a look without the lock
};

}  // namespace birpc
