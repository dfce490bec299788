// Network threads that look for work a moment longer before they sleep.
//
// A small call crosses several threads and processes; on virtual machines
// every sleep and wake-up of a thread costs tens of microseconds, more than
// the work of a hop. A thread that has just handled something goes on
// polling for the next event for a short while (the spin) and sleeps only
// when none comes: the answer to what it just sent usually arrives within
// it. A thread spins only right after work, so an idle process costs
// nothing; a busy one spends up to the spin per quiet spell.
//
// The spin is one setting for the process: ZYLVANTA_SPIN_US (microseconds,
// 0: never spin), read once; by default 200 on a machine of more than two
// cores and 0 on a smaller one, where the spinning thread would take the
// core that the thread it waits for needs. At most half the cores' worth
// of the process's threads spin at once; the others sleep at once. Nobody
// spins while the machine's cores are contended (see Pressure): a spinner
// holds a core that a thread with work, often the one it waits for, is
// queued for. That is so not only under load: a thread woken by the
// spinner's own write tends to be queued on the spinner's core, so a chain
// whose far side answers later than the spin (a file created on-prem)
// waited out each spin at each hop.
//
// Who spins: the HTTP server's network threads and the client library's two
// network threads run their io_context through Run; an idle thread of an
// endpoint's request pool waits through Await while fewer threads are awake
// than the pool's pace allows (four by default, birpc::TaskPace); a caller
// awaits its reply queue (zchan::Chan::Ready, which reads no lock) when its
// call is the endpoint's only one waiting, or, with 16 or more waiting, as
// one of at most two spinners that also do the wake-ups of sleeping callers
// for the reading thread (birpc::WakeRelay). A caller never spins past its
// first-part deadline (birpc::FirstPartDeadline).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>

namespace iospin {

inline constexpr std::chrono::microseconds kDefaultSpin{200};

// The process's spin.
std::chrono::microseconds Spin();

// Runs ioc as io_context::run does, polling for up to spin after each
// handler before it waits (spin 0: run itself).
void Run(boost::asio::io_context& ioc, std::chrono::microseconds spin = Spin());

// Polls ready() for up to spin (true as soon as it holds); false when the
// time ran out. For a thread about to sleep on a condition.
bool Await(const std::function<bool()>& ready, std::chrono::microseconds spin = Spin());

// The time (microseconds since boot) in which some thread waited for a
// core, read from the text of /proc/pressure/cpu ("some ... total=N");
// nullopt when the text is not of that form.
std::optional<std::uint64_t> WaitedMicros(std::string_view psi);

// Whether the machine's cores are free enough to spin, from the kernel's
// count of time in which some thread waited for one. Spinning makes a
// thread that was woken on the spinner's core wait for it; when that shows
// (more than kMaxWaitingShare per cent of a window of kLook), nobody spins
// for kHoldOff, and the window after that, with spinning allowed again,
// decides anew. The count is the whole machine's: on a machine whose other
// work keeps threads waiting for cores, nobody spins (but for one window in
// each hold-off). Not thread-safe: one look at a time.
class Pressure {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kMaxWaitingShare = 3.0;
  static constexpr std::chrono::milliseconds kLook{100};
  static constexpr std::chrono::milliseconds kHoldOff{2000};

  // The verdict after a look at now (waited: WaitedMicros, nullopt
  // without the kernel's figure); before NextLook, the standing one.
  bool Spare(Clock::time_point now, std::optional<std::uint64_t> waited);
  // When to look again.
  Clock::time_point NextLook() const { return next_; }

 private:
  bool spare_ = true;
  bool measuring_ = false;
  Clock::time_point at_{}, next_{};
  std::uint64_t waited_ = 0;
};

}  // namespace iospin
