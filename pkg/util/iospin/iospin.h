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
// spins while the machine's cores are contended (the kernel's CPU pressure,
// /proc/pressure/cpu, shows threads waiting for a core more than a tenth of
// the time over the last ten seconds, looked at every 100 ms): a spinner
// would hold a core that the thread it waits for is queued for.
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

// The share of time (per cent, ten-second average) in which some thread
// waited for a core, read from the text of /proc/pressure/cpu; nullopt when
// the text is not of that form.
std::optional<double> WaitingShare(std::string_view psi);

}  // namespace iospin
