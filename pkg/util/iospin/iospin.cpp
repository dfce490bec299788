#include "pkg/util/iospin/iospin.h"

#include <cerrno>
#include <cstdlib>
#include <string>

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

std::chrono::microseconds ReadSpin() {
  auto v = envstore::Lookup("ZYLVANTA_SPIN_US");
  if (!v || v->empty()) return kDefaultSpin;
  errno = 0;
  char* end = nullptr;
  long n = std::strtol(v->c_str(), &end, 10);
  // Past a tenth of a second spinning is only burning a core.
  if (errno != 0 || *end != '\0' || n < 0 || n > 100000) {
    zlog::Printf("ZYLVANTA_SPIN_US={}: not a number of microseconds from 0 to 100000; using {}\n", *v,
                 kDefaultSpin.count());
    return kDefaultSpin;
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
  auto last = Clock::now();
  while (!ioc.stopped()) {
    if (ioc.poll() > 0) {
      last = Clock::now();
      continue;
    }
    if (Clock::now() - last < spin) {
      Relax();
      continue;
    }
    // Quiet for the whole spin: sleep until the next handler.
    if (ioc.run_one() == 0) break;
    last = Clock::now();
  }
}

bool Await(const std::function<bool()>& ready, std::chrono::microseconds spin) {
  if (spin.count() <= 0) return ready();
  const auto until = Clock::now() + spin;
  do {
    if (ready()) return true;
    Relax();
  } while (Clock::now() < until);
  return ready();
}

}  // namespace iospin
