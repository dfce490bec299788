#include "pkg/zyltunnel/share/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/util/zthread/zthread.h"
#include "pkg/zyltunnel/share/logger.h"

namespace share {

namespace {

int g_pipe[2] = {-1, -1};

extern "C" void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto r = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

// Counts arrivals per signal and wakes waiters; installs the handler while
// a signal has listeners.
class Hub {
 public:
  static Hub& Get() {
    static Hub* h = new Hub();  // lives as long as the dispatcher thread
    return *h;
  }

  // Starts listening; returns the arrival count to wait past.
  std::uint64_t Listen(int sig) {
    std::lock_guard l(mu_);
    auto& s = slot(sig);
    if (s.listeners++ == 0) {
      struct sigaction sa {};
      sa.sa_handler = OnSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(sig, &sa, &s.old);
    }
    return s.arrivals;
  }

  void Stop(int sig) {
    std::lock_guard l(mu_);
    auto& s = slot(sig);
    if (--s.listeners == 0) ::sigaction(sig, &s.old, nullptr);
  }

  // Wakes every waiter to look again (a Wakeup was woken).
  void Poke() {
    std::lock_guard l(mu_);
    cv_.notify_all();
  }

  // Waits until the count passes seen, until deadline (none when max) or
  // until wake is woken.
  bool Wait(int sig, std::uint64_t seen, std::chrono::steady_clock::time_point deadline, std::uint64_t* now,
            const Wakeup* wake = nullptr) {
    std::unique_lock l(mu_);
    auto& s = slot(sig);
    auto done = [&] { return s.arrivals != seen || (wake && wake->Woken()); };
    bool got = deadline == std::chrono::steady_clock::time_point::max() ? (cv_.wait(l, done), true)
                                                                       : cv_.wait_until(l, deadline, done);
    if (now) *now = s.arrivals;
    return got;
  }

 private:
  struct Slot {
    int listeners = 0;
    std::uint64_t arrivals = 0;
    struct sigaction old {};
  };

  Hub() {
    if (::pipe2(g_pipe, O_CLOEXEC) == 0) ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    // Without a dispatcher no signal is counted: a sleep lasts its full
    // time and the reporter never reports.
    auto err = zthread::Background().Go([this] {
      for (;;) {
        unsigned char b;
        ssize_t n = ::read(g_pipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard l(mu_);
        ++slot(b).arrivals;
        cv_.notify_all();
      }
    });
    if (err) StdLog("Signals are not handled: " + err.text());
  }

  Slot& slot(int sig) { return slots_[sig & 63]; }

  std::mutex mu_;
  std::condition_variable cv_;
  Slot slots_[64];
};

}  // namespace

std::string StatsLine() {
  long threads = 0;
  std::uint64_t rssKb = 0;
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> threads;
    else if (key == "VmRSS:") in >> rssKb;
    in.ignore(1 << 20, '\n');
  }
  return fmt::format("Stats: {} tasks, {} in use", threads, HumanBytes(rssKb * 1024));
}

void GoStats() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto& hub = Hub::Get();
  std::uint64_t seen = hub.Listen(SIGUSR2);
  for (;;) {
    hub.Wait(SIGUSR2, seen, std::chrono::steady_clock::time_point::max(), &seen);
    StdLog(StatsLine());
  }
}

void Wakeup::Wake() {
  woken_ = true;
  Hub::Get().Poke();
}

void SleepSignal(std::chrono::milliseconds d, const Wakeup* wake) {
  auto& hub = Hub::Get();
  std::uint64_t seen = hub.Listen(SIGHUP);
  hub.Wait(SIGHUP, seen, std::chrono::steady_clock::now() + d, nullptr, wake);
  hub.Stop(SIGHUP);
}

}  // namespace share
