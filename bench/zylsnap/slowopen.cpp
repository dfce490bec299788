// Preloaded into zylsnap by the benchmark to stand in for a file system that
// fetches a file when it is opened: every openat2 call (the warming target's
// open of one file; the listers open directories with openat and are not
// slowed) first sleeps ZYLSNAP_SLOW_OPEN_US microseconds. The sleep holds no
// processor, as a wait on a remote fetch would not.
#include <dlfcn.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>

namespace {

using SyscallFn = long (*)(long, ...);

long delayMicros() {
  static const long us = [] {
    const char* v = std::getenv("ZYLSNAP_SLOW_OPEN_US");
    return v ? std::atol(v) : 0L;
  }();
  return us;
}

}  // namespace

extern "C" long syscall(long number, ...) {
  // glibc's syscall takes six machine words after the number and uses as
  // many as the call needs; pass all six on.
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& x : a) x = va_arg(ap, long);
  va_end(ap);
  static const SyscallFn real = reinterpret_cast<SyscallFn>(::dlsym(RTLD_NEXT, "syscall"));
  if (number == SYS_openat2) {
    if (long us = delayMicros(); us > 0) {
      struct timespec ts {us / 1000000, (us % 1000000) * 1000};
      while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
      }
    }
  }
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
