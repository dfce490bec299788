#include "pkg/util/iospin/iospin.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "pkg/util/envstore/envstore.h"
#include "pkg/util/zlog/log.h"

namespace iospin {

namespace {

using Clock = std::chrono::steady_clock;

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// At most this many threads of the process spin at once (half the cores):
// the others sleep at once, leaving cores to the threads with work.
int MaxSpinners() {
  static const unsigned n = std::max(1u, std::thread::hardware_concurrency() / 2);
  return static_cast<int>(n);
}
std::atomic<int> spinners{0};

// A spinner that was off its core (two looks at the clock further apart
// than kOffCore: the system ran another thread on it) shows that the cores
// are wanted: then no thread of the process spins for kBackOff, and each
// sleeps at once instead.
constexpr std::chrono::microseconds kOffCore{100};
constexpr std::chrono::milliseconds kBackOff{100};
std::atomic<Clock::rep> noSpinUntil{0};

bool BackingOff(Clock::time_point now) { return now.time_since_epoch().count() < noSpinUntil.load(std::memory_order_relaxed); }

// Whether the spinner was off its core between prev and now (and, if so,
// starts the back-off).
bool WasOffCore(Clock::time_point prev, Clock::time_point now) {
  if (now - prev <= kOffCore) return false;
  noSpinUntil.store((now + kBackOff).time_since_epoch().count(), std::memory_order_relaxed);
  return true;
}

// How often a spinning Run looks whether its context was stopped.
constexpr std::chrono::microseconds kStopLook{20};

// A spinner's place, taken for one spell (empty when all are taken).
class Place {
 public:
  Place() {
    if (BackingOff(Clock::now())) return;
    int n = spinners.load(std::memory_order_relaxed);
    do {
      if (n >= MaxSpinners()) return;
    } while (!spinners.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    held_ = true;
  }
  ~Place() {
    if (held_) spinners.fetch_sub(1, std::memory_order_relaxed);
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_ = false;
};

std::chrono::microseconds ReadSpin() {
  // With two cores or fewer a spinning thread takes the core the thread
  // it waits for needs.
  const auto fallback = std::thread::hardware_concurrency() > 2 ? kDefaultSpin : std::chrono::microseconds(0);
  auto v = envstore::Lookup("ZYLVANTA_SPIN_US");
  if (!v || v->empty()) return fallback;
  errno = 0;
  char* end = nullptr;
  long n = std::strtol(v->c_str(), &end, 10);
  // Past a tenth of a second spinning is only burning a core.
  if (errno != 0 || *end != '\0' || n < 0 || n > 100000) {
    zlog::Printf("ZYLVANTA_SPIN_US={}: not a number of microseconds from 0 to 100000; using {}\n", *v,
                 fallback.count());
    return fallback;
  }
  return std::chrono::microseconds(n);
}

}  // namespace

std::chrono::microseconds Spin() {
  static const std::chrono::microseconds spin = ReadSpin();
  return spin;
}

void Run(boost::asio::io_context& ioc, std::chrono::microseconds spin) {
  if (spin.count() <= 0) {
    ioc.run();
    return;
  }
  while (!ioc.stopped()) {
    // After work: more is looked for until spin passes without any.
    if (Place place; place) {
      auto now = Clock::now();
      auto until = now + spin;
      // Whether the context was stopped is asked only now and then: that
      // takes the scheduler's lock once more beside the poll's, and a
      // thread posting to this one may find it held (each such meeting
      // costs both a futex call).
      auto nextStopLook = now + kStopLook;
      for (;;) {
        auto prev = now;
        if (ioc.poll() > 0) {
          now = Clock::now();
          until = now + spin;
          continue;
        }
        now = Clock::now();
        if (now >= until || WasOffCore(prev, now)) break;
        if (now >= nextStopLook) {
          if (ioc.stopped()) return;
          nextStopLook = now + kStopLook;
        }
        Relax();
      }
    }
    // Quiet for the whole spin (or no place to spin): sleep until the next
    // handler.
    if (ioc.run_one() == 0) break;
  }
}

bool Await(const std::function<bool()>& ready, std::chrono::microseconds spin) {
  if (spin.count() <= 0) return ready();
  Place place;
  if (!place) return ready();
  auto now = Clock::now();
  const auto until = now + spin;
  for (;;) {
    if (ready()) return true;
    Relax();
    auto prev = now;
    now = Clock::now();
    if (now >= until || WasOffCore(prev, now)) break;
  }
  return ready();
}

}  // namespace iospin
