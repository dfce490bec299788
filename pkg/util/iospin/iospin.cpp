#include "pkg/util/iospin/iospin.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// Spinning pays only while the machine has a core to spare: with more
// runnable threads than cores, a spinner takes a core from a thread with
// work (of this process or another). The count of runnable threads is
// looked up in /proc/loadavg (its fourth field, "runnable/total") at most
// every kLook, by the first thread that wants to spin after that time;
// while it exceeds the cores, no thread spins and each sleeps at once.
constexpr std::chrono::milliseconds kLook{10};
std::atomic<Clock::rep> nextLook{0};
std::atomic<bool> crowded{false};

// The system's runnable threads now; -1 when they cannot be read.
long RunnableThreads() {
  int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // "0.50 0.40 0.30 3/456 789"
  const char* p = buf;
  for (int field = 0; field < 3; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return -1;
    ++p;
  }
  char* end = nullptr;
  long runnable = std::strtol(p, &end, 10);
  return end != p && *end == '/' ? runnable : -1;
}

bool Crowded(Clock::time_point now) {
  auto at = nextLook.load(std::memory_order_relaxed);
  auto t = now.time_since_epoch().count();
  if (t >= at && nextLook.compare_exchange_strong(at, (now + kLook).time_since_epoch().count(),
                                                  std::memory_order_relaxed)) {
    static const long cores = std::max(1u, std::thread::hardware_concurrency());
    crowded.store(RunnableThreads() > cores, std::memory_order_relaxed);
  }
  return crowded.load(std::memory_order_relaxed);
}

// How often a spinning Run looks whether its context was stopped.
constexpr std::chrono::microseconds kStopLook{20};

// A spinner's place, taken for one spell (empty when all are taken).
class Place {
 public:
  Place() {
    if (Crowded(Clock::now())) return;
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
        if (ioc.poll() > 0) {
          until = Clock::now() + spin;
          continue;
        }
        now = Clock::now();
        if (now >= until) break;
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
  const auto until = Clock::now() + spin;
  do {
    if (ready()) return true;
    Relax();
  } while (Clock::now() < until);
  return ready();
}

}  // namespace iospin
