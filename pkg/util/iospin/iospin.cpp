#include "pkg/util/iospin/iospin.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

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

// The kernel's CPU pressure (/proc/pressure/cpu), looked at by whichever
// thread finds the last look stale; absent on kernels without it, where
// spinning goes on as set.
bool CoresToSpare() {
  static std::mutex mu;
  static Pressure pressure;
  static std::atomic<bool> spare{true};
  static std::atomic<std::int64_t> nextLook{0};
  const auto now = Clock::now();
  if (now.time_since_epoch().count() < nextLook.load(std::memory_order_acquire))
    return spare.load(std::memory_order_relaxed);
  std::unique_lock lk(mu, std::try_to_lock);
  if (!lk) return spare.load(std::memory_order_relaxed);
  // Another thread may have looked meanwhile.
  if (now < pressure.NextLook()) return spare.load(std::memory_order_relaxed);
  std::optional<std::uint64_t> waited;
  char buf[256];
  if (int fd = ::open("/proc/pressure/cpu", O_RDONLY | O_CLOEXEC); fd >= 0) {
    ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
    ::close(fd);
    if (n > 0) waited = WaitedMicros(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  spare.store(pressure.Spare(now, waited), std::memory_order_relaxed);
  nextLook.store(pressure.NextLook().time_since_epoch().count(), std::memory_order_release);
  return spare.load(std::memory_order_relaxed);
}

// How often a spinning Run looks whether its context was stopped.
constexpr std::chrono::microseconds kStopLook{20};

// A spinner's place, taken for one spell (empty when all are taken).
class Place {
 public:
  Place() {
    if (!CoresToSpare()) return;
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

std::optional<std::uint64_t> WaitedMicros(std::string_view psi) {
  // "some avg10=83.68 avg60=... avg300=... total=8685361106" on the first line.
  if (!psi.starts_with("some ")) return std::nullopt;
  std::string_view line = psi.substr(0, psi.find('\n'));
  constexpr std::string_view kKey = " total=";
  auto at = line.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view num = line.substr(at + kKey.size());
  num = num.substr(0, num.find(' '));
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (num.empty() || ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  return v;
}

bool Pressure::Spare(Clock::time_point now, std::optional<std::uint64_t> waited) {
  // Still within the window (or the hold-off): the verdict stands.
  if (now < next_) return spare_;
  // Without the kernel's figure, spinning goes on as set.
  if (!waited) {
    spare_ = true;
    measuring_ = false;
    next_ = now + kLook;
    return spare_;
  }
  // A window much longer than kLook (nobody asked meanwhile: the process
  // was idle) would average a burst away: it only starts a fresh one.
  if (measuring_ && now - at_ > 2 * kLook) measuring_ = false;
  if (!measuring_) {
    // A fresh start for the window: spinning is allowed while it runs.
    measuring_ = true;
    spare_ = true;
  } else {
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(now - at_).count();
    if (span > 0 && *waited >= waited_) {
      double share = 100.0 * static_cast<double>(*waited - waited_) / static_cast<double>(span);
      if (share > kMaxWaitingShare) {
        // Nobody spins for a while; the window after that starts afresh,
        // so the next verdict is on a spell with spinning allowed again.
        spare_ = false;
        measuring_ = false;
        next_ = now + kHoldOff;
        return spare_;
      }
    }
    spare_ = true;
  }
  at_ = now;
  waited_ = *waited;
  next_ = now + kLook;
  return spare_;
}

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
