// Preloaded by bench/window/run.sh into one side of a transfer to stand in
// for slow storage: writes of 64 KiB or more to files below
// ZYL_SLOW_WRITE_DIR are paced to ZYL_SLOW_WRITE_MIBS MiB/s (all such
// writes of the process together). The pacing sleeps, holding no processor,
// as a wait on a slow disk would not. Smaller writes and writes elsewhere
// (sockets, logs) pass untouched.
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

constexpr std::size_t kPacedFrom = 64 << 10;

const std::string& dir() {
  static const std::string d = [] {
    const char* v = std::getenv("ZYL_SLOW_WRITE_DIR");
    return std::string(v ? v : "");
  }();
  return d;
}

double bytesPerSecond() {
  static const double r = [] {
    const char* v = std::getenv("ZYL_SLOW_WRITE_MIBS");
    return (v ? std::atof(v) : 0.0) * (1 << 20);
  }();
  return r;
}

bool paced(int fd, std::size_t n) {
  if (n < kPacedFrom || dir().empty() || bytesPerSecond() <= 0) return false;
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t k = ::readlink(link, path, sizeof path - 1);
  if (k <= 0) return false;
  path[k] = 0;
  return std::strncmp(path, dir().c_str(), dir().size()) == 0;
}

double now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Waits until the paced writes so far, n bytes included, fit the rate.
void pace(std::size_t n) {
  static std::mutex mu;
  static double next = 0;
  double until;
  {
    std::lock_guard lk(mu);
    const double t = now();
    if (next < t) next = t;
    next += static_cast<double>(n) / bytesPerSecond();
    until = next;
  }
  for (double left = until - now(); left > 0; left = until - now()) {
    struct timespec ts {static_cast<time_t>(left), static_cast<long>((left - static_cast<time_t>(left)) * 1e9)};
    ::nanosleep(&ts, nullptr);
  }
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  static const auto fn = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (paced(fd, n)) pace(n);
  return fn(fd, buf, n);
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  static const auto fn = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (paced(fd, n)) pace(n);
  return fn(fd, buf, n, off);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  static const auto fn = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  if (paced(fd, n)) pace(n);
  return fn(fd, buf, n, off);
}
