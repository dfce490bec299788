#include "pkg/util/iospin/iospin.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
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

// Above this share of time (per cent) in which some thread of the machine
// waited for a core, nobody spins: the cores are taken, and a spinning
// thread holds one that a thread with work (often the one whose answer it
// waits for) is queued for. Under such load every spell made each hop of a
// small call slower, not faster.
constexpr double kMaxWaitingShare = 10.0;
// How often the machine's share is read again (by whichever thread finds
// it stale).
constexpr std::chrono::milliseconds kPressureLook{100};

// The kernel's CPU pressure (/proc/pressure/cpu); absent on kernels
// without it, where spinning goes on as set.
bool CoresToSpare() {
  static std::atomic<std::int64_t> nextLook{0};
  static std::atomic<bool> spare{true};
  const std::int64_t now = Clock::now().time_since_epoch().count();
  std::int64_t due = nextLook.load(std::memory_order_relaxed);
  if (now >= due &&
      nextLook.compare_exchange_strong(
          due, now + std::chrono::duration_cast<Clock::duration>(kPressureLook).count(),
          std::memory_order_relaxed)) {
    char buf[256];
    ssize_t n = -1;
    if (int fd = ::open("/proc/pressure/cpu", O_RDONLY | O_CLOEXEC); fd >= 0) {
      n = ::read(fd, buf, sizeof(buf) - 1);
      ::close(fd);
    }
    auto share = n > 0 ? WaitingShare(std::string_view(buf, static_cast<std::size_t>(n))) : std::nullopt;
    spare.store(!share || *share <= kMaxWaitingShare, std::memory_order_relaxed);
  }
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

std::optional<double> WaitingShare(std::string_view psi) {
  // "some avg10=83.68 avg60=... total=..." on the first line.
  constexpr std::string_view kKey = "some avg10=";
  if (!psi.starts_with(kKey)) return std::nullopt;
  psi.remove_prefix(kKey.size());
  std::string num(psi.substr(0, psi.find_first_of(" \n")));
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(num.c_str(), &end);
  if (num.empty() || errno != 0 || *end != '\0' || v < 0) return std::nullopt;
  return v;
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
