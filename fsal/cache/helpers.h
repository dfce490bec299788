// Small helpers shared by the cache layer's files: the EINTR retry of the
// cache tree's calls, error texts, log lines and entry-path pieces.
#pragma once

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "fsal/cache/context.h"
#include "pkg/util/zerr/error.h"

namespace cache::detail {

// Repeats a call that fails with EINTR, at most six attempts in all.
template <class F>
auto eintr(F f) {
  decltype(f()) r{};
  for (int i = 0; i < 6; ++i) {
    r = f();
    if (!(r == -1 && errno == EINTR)) break;
  }
  return r;
}

inline std::string errText(int e) { return zerr::ErrnoText(e); }

template <class... A>
void logErr(fmt::format_string<A...> f, A&&... a) {
  Log(kLogError, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void logInfo(fmt::format_string<A...> f, A&&... a) {
  Log(kLogInfo, fmt::format(f, std::forward<A>(a)...));
}

// The entry path of the parent ("" for an entry of the root).
inline std::string parentOf(std::string_view entry) {
  auto s = entry.rfind('/');
  return s == std::string_view::npos ? std::string() : std::string(entry.substr(0, s));
}
// The last name of the entry path.
inline std::string baseOf(std::string_view entry) {
  auto s = entry.rfind('/');
  return std::string(s == std::string_view::npos ? entry : entry.substr(s + 1));
}
// The entry path without its leading slashes ("" for the root).
inline std::string relOf(std::string_view entry) {
  size_t i = 0;
  while (i < entry.size() && entry[i] == '/') ++i;
  return std::string(entry.substr(i));
}

// Whether two stats are of one file (the same inode on the same device).
inline bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace cache::detail
