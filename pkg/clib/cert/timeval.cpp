#include "pkg/clib/cert/timeval.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "pkg/util/zjson/json.h"

namespace cert {
namespace {

zerr::Error badDuration(std::string_view orig) {
  return zerr::Error::Msg(fmt::format("time: invalid duration \"{}\"", orig));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

zerr::Result<std::int64_t> ParseDuration(std::string_view s) {
  using u128 = unsigned __int128;
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return zerr::Fail(badDuration(orig));

  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 8> kUnits{{
      {"ns", 1},
      {"us", 1000},
      {"\xc2\xb5s", 1000},  // U+00B5 micro sign
      {"\xce\xbcs", 1000},  // U+03BC Greek small mu
      {"ms", 1000 * 1000},
      {"s", 1000ULL * 1000 * 1000},
      {"m", 60ULL * 1000 * 1000 * 1000},
      {"h", 3600ULL * 1000 * 1000 * 1000},
  }};
  const u128 limit = u128(1) << 63;  // |result| may reach 2^63 only when negative
  u128 total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return zerr::Fail(badDuration(orig));
    u128 whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      whole = whole * 10 + u128(s[i] - '0');
      if (whole > limit) return zerr::Fail(badDuration(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    u128 frac = 0, scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (scale < u128(1e18)) {  // further digits cannot matter at nanosecond resolution
          frac = frac * 10 + u128(s[j] - '0');
          scale *= 10;
        }
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return zerr::Fail(badDuration(orig));
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || isDigit(s[k]))) ++k;
    if (k == 0) return zerr::Fail(zerr::Error::Msg(fmt::format("time: missing unit in duration \"{}\"", orig)));
    std::string_view unitName = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit = 0;
    for (const auto& [name, value] : kUnits) {
      if (name == unitName) unit = value;
    }
    if (unit == 0) {
      return zerr::Fail(zerr::Error::Msg(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unitName, orig)));
    }
    u128 v = whole * unit + frac * unit / scale;
    total += v;
    if (whole > limit || total > limit) return zerr::Fail(badDuration(orig));
  }
  if (neg) return total == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(total);
  if (total >= limit) return zerr::Fail(badDuration(orig));
  return static_cast<std::int64_t>(total);
}

zerr::Result<std::int64_t> ParseRFC3339(std::string_view s) {
  const std::string orig(s);
  auto bad = [&](std::string_view why) {
    return zerr::Fail(zerr::Error::Msg(fmt::format("parsing time \"{}\": {}", orig, why)));
  };
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!isDigit(s[i])) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, mon, day, hour, min, sec;
  // YYYY-MM-DDTHH:MM:SS
  if (!num(0, 4, year) || s.size() < 19 || s[4] != '-' || !num(5, 2, mon) || s[7] != '-' || !num(8, 2, day) ||
      s[10] != 'T' || !num(11, 2, hour) || s[13] != ':' || !num(14, 2, min) || s[16] != ':' || !num(17, 2, sec)) {
    return bad("not an RFC 3339 date-time (like 2006-01-02T15:04:05Z07:00)");
  }
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t j = pos + 1;
    while (j < s.size() && isDigit(s[j])) ++j;
    if (j == pos + 1) return bad("missing digits after the decimal point");
    pos = j;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om)) {
      return bad("bad time zone offset");
    }
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing time zone (Z or +hh:mm)");
  }
  if (pos != s.size()) return bad("extra text after the time");

  static constexpr std::array<int, 12> kDays{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (mon < 1 || mon > 12) return bad("month out of range");
  if (day < 1 || day > kDays[static_cast<std::size_t>(mon - 1)] || (mon == 2 && day == 29 && !leap)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (min > 59) return bad("minute out of range");
  if (sec > 59) return bad("second out of range");
  const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
  return days * 86400 + hour * 3600 + min * 60 + sec - offset;
}

std::string FormatTime(std::int64_t t) {
  std::int64_t days = t / 86400, rem = t % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
}

}  // namespace cert
