#include "pkg/libwsbridge/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace libwsbridge {

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60,
                     off % 60);
}

std::string FormatLine(const std::string& timestamp, const LogScope& scope, std::string_view levelName,
                       std::string_view category, std::string_view msg) {
  std::string pairs;
  for (const auto& p : scope.Associated) {
    if (!pairs.empty()) pairs += ' ';
    pairs += fmt::format("{}:'{}'", p.Key, p.Value);
  }
  return fmt::format("{} | {:<6} | {:<10} | {} | {}\n", timestamp, levelName, category, pairs, msg);
}

void Logfunc(LogScope& scope, LogLevel level, std::string_view levelName, std::string_view category,
             std::string_view msg) {
  if (level < scope.MinLevel) return;
  std::string line = FormatLine(Timestamp(), scope, levelName, category, msg);
  std::lock_guard lk(*scope.Mutex);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::shared_ptr<LogScope> NewScope(LogLevel min) {
  auto s = std::make_shared<LogScope>();
  s->MinLevel = min;
  s->Func = Logfunc;
  return s;
}

}  // namespace libwsbridge
