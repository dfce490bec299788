#include "pkg/zyltunnel/share/flags.h"

#include <cctype>
#include <cstdio>
#include <optional>
#include <cstdlib>

#include "pkg/util/zstr/zstr.h"

namespace share {

namespace {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : zstr::Bytes(s)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::optional<bool> ParseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

}  // namespace

zerr::Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return zerr::Fail(zerr::Error::Msg("time: invalid duration " + Quote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // Whole nanoseconds and the fraction below them, kept apart so that no
  // step overflows unnoticed.
  unsigned __int128 total = 0;
  constexpr unsigned __int128 kMax = static_cast<unsigned __int128>(1) << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    std::uint64_t whole = 0;
    bool pre = false, overflow = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      if (whole > (UINT64_MAX - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<unsigned>(s[0] - '0');
      s.remove_prefix(1);
      pre = true;
    }
    if (overflow) return invalid();
    std::uint64_t frac = 0, scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        if (scale < 1000000000000000000ull) {
          frac = frac * 10 + static_cast<unsigned>(s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
        post = true;
      }
    }
    if (!pre && !post) return invalid();
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return zerr::Fail(zerr::Error::Msg("time: missing unit in duration " + Quote(orig)));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ull;
    else if (unit == "m") mult = 60ull * 1000000000ull;
    else if (unit == "h") mult = 3600ull * 1000000000ull;
    else return zerr::Fail(zerr::Error::Msg("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig)));
    unsigned __int128 v = static_cast<unsigned __int128>(whole) * mult;
    if (v > kMax) return invalid();
    v += static_cast<unsigned __int128>(frac) * mult / scale;
    total += v;
    if (total > kMax) return invalid();
  }
  if (!neg && total == kMax) return invalid();
  auto n = static_cast<std::int64_t>(neg ? -static_cast<__int128>(total) : static_cast<__int128>(total));
  return std::chrono::nanoseconds(n);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-static_cast<__int128>(v)) : static_cast<unsigned __int128>(v);
  auto frac = [](unsigned __int128 x, unsigned __int128 div, int digits) {
    std::string w = std::to_string(static_cast<std::uint64_t>(x / div));
    std::string f = std::to_string(static_cast<std::uint64_t>(x % div));
    f = std::string(static_cast<std::size_t>(digits) - f.size(), '0') + f;
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? w : w + "." + f;
  };
  std::string out;
  if (u < 1000000000) {
    if (u < 1000) out = std::to_string(static_cast<std::uint64_t>(u)) + "ns";
    else if (u < 1000000) out = frac(u, 1000, 3) + "\xc2\xb5s";
    else out = frac(u, 1000000, 6) + "ms";
  } else {
    unsigned __int128 secs = u / 1000000000, ns = u % 1000000000;
    unsigned __int128 h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h) out += std::to_string(static_cast<std::uint64_t>(h)) + "h";
    if (h || m) out += std::to_string(static_cast<std::uint64_t>(m)) + "m";
    out += frac(s * 1000000000 + ns, 1000000000, 9) + "s";
  }
  return neg ? "-" + out : out;
}

void FlagSet::String(std::string name, std::string* p, std::string def) {
  *p = std::move(def);
  flags_[std::move(name)] = Flag{Kind::String, p};
}
void FlagSet::Bool(std::string name, bool* p, bool def) {
  *p = def;
  flags_[std::move(name)] = Flag{Kind::Bool, p};
}
void FlagSet::Int(std::string name, int* p, int def) {
  *p = def;
  flags_[std::move(name)] = Flag{Kind::Int, p};
}
void FlagSet::Duration(std::string name, std::chrono::nanoseconds* p, std::chrono::nanoseconds def) {
  *p = def;
  flags_[std::move(name)] = Flag{Kind::Duration, p};
}

bool FlagSet::Given(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.given;
}

zerr::Error FlagSet::set(const std::string& name, Flag& f, const std::string& value) {
  auto bad = [&] { return zerr::Error::Msg("invalid value " + Quote(value) + " for flag -" + name + ": parse error"); };
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.p) = value;
      break;
    case Kind::Bool: {
      auto b = ParseBool(value);
      if (!b) return zerr::Error::Msg("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      *static_cast<bool*>(f.p) = *b;
      break;
    }
    case Kind::Int: {
      // Base prefixes as Go's strconv reads them with base 0.
      std::string_view s = value;
      bool neg = false;
      if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
      }
      int base = 10;
      if (s.size() > 1 && s[0] == '0') {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
        if (c == 'x') base = 16, s.remove_prefix(2);
        else if (c == 'b') base = 2, s.remove_prefix(2);
        else if (c == 'o') base = 8, s.remove_prefix(2);
        else base = 8, s.remove_prefix(1);
      }
      if (s.empty()) return bad();
      long long v = 0;
      for (char ch : s) {
        if (ch == '_') continue;
        int d = ch >= '0' && ch <= '9' ? ch - '0' : (std::isalpha(static_cast<unsigned char>(ch)) ? std::tolower(ch) - 'a' + 10 : 99);
        if (d >= base) return bad();
        v = v * base + d;
        if (v > (1ll << 40)) return zerr::Error::Msg("invalid value " + Quote(value) + " for flag -" + name + ": value out of range");
      }
      if (neg) v = -v;
      if (v > INT32_MAX || v < INT32_MIN)
        return zerr::Error::Msg("invalid value " + Quote(value) + " for flag -" + name + ": value out of range");
      *static_cast<int*>(f.p) = static_cast<int>(v);
      break;
    }
    case Kind::Duration: {
      auto d = ParseDuration(value);
      if (!d) return bad();
      *static_cast<std::chrono::nanoseconds*>(f.p) = *d;
      break;
    }
  }
  f.given = true;
  return {};
}

zerr::Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return zerr::Error::Msg("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return zerr::Error::Msg(std::string(kHelpRequested));
      return zerr::Error::Msg("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::Bool) {
      if (auto err = set(name, f, value.value_or("true"))) return err;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return zerr::Error::Msg("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (auto err = set(name, f, *value)) return err;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return {};
}

}  // namespace share
