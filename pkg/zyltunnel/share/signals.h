// Signal operations of the tunnel programs: the statistics reporter on
// SIGUSR2 and a sleep that SIGHUP cuts short.
//
// One process-wide dispatcher thread (of zthread::Background()) receives
// the signals (through a handler that writes to a pipe) and wakes every
// waiter; when the system gives no thread for it, that is logged and no
// signal cuts a sleep short. A signal is
// handled only while someone listens for it; when the last listener stops,
// the disposition it found is restored.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace share {

// Runs for the life of the process (start it on a thread of
// zthread::Background()): after
// one second, listens for SIGUSR2 and writes StatsLine() on the standard
// logger at each arrival. Never returns.
[[noreturn]] void GoStats();

// The in-process tunnel client's name for the same reporter.
[[noreturn]] inline void ReportStats() { GoStats(); }

// "Stats: %d tasks, %s in use": the process's thread count and resident
// memory in human-readable form.
std::string StatsLine();

// Ends the sleeps it is given to, from any thread: the one running now and
// every later one return at once.
class Wakeup {
 public:
  void Wake();
  bool Woken() const { return woken_.load(); }

 private:
  std::atomic<bool> woken_{false};
};

// Waits for the duration or until SIGHUP arrives (or wake, when given, is
// woken); then stops listening.
void SleepSignal(std::chrono::milliseconds d, const Wakeup* wake = nullptr);

}  // namespace share
