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
// goes. A job is queued only while fewer wait than there are spinners in,
// so none waits behind more than a wake-up or two; otherwise the handing
// thread does its own. The queue never allocates, so handing a job cannot
// fail.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <type_traits>
#include <utility>

namespace birpc {

// Job: a value that does its wake-up when called; default-constructible,
// moved without throwing. At most Max spinners.
template <class Job, std::size_t Max>
class WakeRelay {
  static_assert(std::is_nothrow_default_constructible_v<Job> && std::is_nothrow_move_assignable_v<Job> &&
                std::is_nothrow_invocable_v<Job&>);

 public:
  // spinners: the places (1 to Max).
  explicit WakeRelay(std::size_t spinners) : max_(spinners < 1 ? 1 : spinners > Max ? Max : spinners) {}
  WakeRelay(const WakeRelay&) = delete;
  WakeRelay& operator=(const WakeRelay&) = delete;

  // Does job now, or leaves it to a spinner when one is in and has none
  // waiting yet.
  void Hand(Job job) {
    {
      std::lock_guard lk(mu_);
      if (count_ < spinners_) {
        jobs_[count_++] = std::move(job);
        queued_.store(true, std::memory_order_release);
        return;
      }
    }
    job();
  }

  // A spinner's place, given back when it goes (the last one out does what
  // is still queued). Empty when all places are taken: the caller then
  // waits without spinning.
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (r_) r_->leave();
    }
    explicit operator bool() const { return r_ != nullptr; }

   private:
    friend class WakeRelay;
    explicit Place(WakeRelay* r) : r_(r) {}
    WakeRelay* r_ = nullptr;
  };
  Place Enter() {
    std::lock_guard lk(mu_);
    if (spinners_ >= max_) return Place();
    ++spinners_;
    return Place(this);
  }

  // Does one queued job, if any; true when it did one. For a spinner, between
  // two looks at what it waits for.
  bool RunOne() {
    if (!queued_.load(std::memory_order_acquire)) return false;
    Job job;
    {
      std::lock_guard lk(mu_);
      if (count_ == 0) return false;
      job = std::move(jobs_[0]);
      for (std::size_t i = 1; i < count_; ++i) jobs_[i - 1] = std::move(jobs_[i]);
      jobs_[--count_] = Job();
      queued_.store(count_ > 0, std::memory_order_release);
    }
    job();
    return true;
  }

 private:
  void leave() {
    std::array<Job, Max> rest;
    std::size_t n = 0;
    {
      std::lock_guard lk(mu_);
      if (--spinners_ > 0) return;
      for (; n < count_; ++n) rest[n] = std::exchange(jobs_[n], Job());
      count_ = 0;
      queued_.store(false, std::memory_order_release);
    }
    for (std::size_t i = 0; i < n; ++i) rest[i]();
  }

  const std::size_t max_;
  std::mutex mu_;
  std::size_t spinners_ = 0;
  std::array<Job, Max> jobs_{};
  std::size_t count_ = 0;  // jobs queued (at most Max)
  std::atomic<bool> queued_{false};  // count_ > 0, for a look without the lock
};

}  // namespace birpc
