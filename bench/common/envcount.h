// The benchmarks' settings from the environment.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace benchenv {

// A whole number from the environment, from lo to hi; fallback when unset,
// and with a line on standard error when it is not such a number.
inline std::size_t EnvCount(const char* name, std::size_t fallback, std::size_t lo, std::size_t hi) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (errno != 0 || *end != '\0' || *v == '-' || n < lo || n > hi) {
    std::fprintf(stderr, "%s=%s: not a whole number from %zu to %zu; using %zu\n", name, v, lo, hi, fallback);
    return fallback;
  }
  return static_cast<std::size_t>(n);
}

}  // namespace benchenv
