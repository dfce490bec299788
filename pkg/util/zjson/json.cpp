#include "pkg/util/zjson/json.h"
#include "pkg/util/zb64/zb64.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

namespace zjson {

// ---- strings --------------------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at p (1..4), or 0 when invalid.
size_t Utf8Len(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return 0;
    return 2;
  }
  if (c < 0xF0) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Bytes that need attention inside a string: controls, quote, backslash,
// the HTML characters, and anything not ASCII.
struct EscapeTable {
  bool plain[256];
  bool standard[256];
  constexpr EscapeTable() : plain(), standard() {
    for (int c = 0; c < 256; ++c) {
      bool special = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
      plain[c] = special;
      standard[c] = special || c == '<' || c == '>' || c == '&';
    }
  }
};
constexpr EscapeTable kEsc;

}  // namespace

void AppendString(std::string& out, std::string_view s, Mode mode) {
  const bool* special = mode == Mode::Standard ? kEsc.standard : kEsc.plain;
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), start = 0, i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (!special[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    size_t len = Utf8Len(p + i, n - i);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      start = i;
      continue;
    }
    // U+2028 and U+2029 are escaped in both modes, as the peers do.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      out.append(s.data() + start, i - start);
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// ---- base64 ---------------------------------------------------------------

namespace {
// Resizes s to n characters without clearing what the caller overwrites.
template <class Fill>
void ResizeFor(std::string& s, std::size_t n, Fill fill) {
#if defined(__cpp_lib_string_resize_and_overwrite)
  // The size handed to the callback may be the grown capacity (GCC 12), not
  // n: the length is n whatever it says.
  s.resize_and_overwrite(n, [&](char* p, std::size_t) {
    fill(p);
    return n;
  });
#else
  s.resize(n);
  fill(s.data());
#endif
}
}  // namespace

void AppendBase64(std::string& out, std::string_view in) {
  const std::size_t olen = zb64::EncodedSize(in.size());
  const std::size_t base = out.size();
  // Room for the members that usually follow, so a long value is not
  // copied again when they are appended.
  if (out.capacity() < base + olen + 2) out.reserve(base + olen + 2 + 256);
  ResizeFor(out, base + olen + 2, [&](char* p) {
    p[base] = '"';
    zb64::Encode(in.data(), in.size(), p + base + 1);
    p[base + olen + 1] = '"';
  });
}

std::string Base64Encode(std::string_view bytes) {
  std::string s;
  ResizeFor(s, zb64::EncodedSize(bytes.size()), [&](char* p) { zb64::Encode(bytes.data(), bytes.size(), p); });
  return s;
}

bool Base64DecodeInto(std::string_view in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  bool ok = true;
  ResizeFor(out, zb64::DecodedSize(in), [&](char* p) { ok = zb64::Decode(in, p); });
  return ok;
}

zerr::Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  if (!Base64DecodeInto(text, out)) return zerr::Fail(zerr::Error::Msg("illegal base64 data"));
  return out;
}

// ---- time -----------------------------------------------------------------

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

namespace {

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Time Time::Unix(std::int64_t sec, std::int64_t nsec) {
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  return Time{sec, static_cast<std::int32_t>(nsec), 0};
}

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec).Local();
}

Time Time::Local() const {
  Time t = *this;
  if (IsZero()) return t;  // the zero time stays UTC
  time_t s = static_cast<time_t>(sec);
  std::tm tm{};
  if (localtime_r(&s, &tm)) t.offset = static_cast<std::int32_t>(tm.tm_gmtoff);
  return t;
}

namespace {

// Writes v as exactly n decimal digits (zero-padded) at p.
inline void Digits(char* p, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The RFC 3339 text of t, unquoted, at p (at most 40 bytes); returns its end.
char* FormatTime(char* p, const Time& t) {
  std::int64_t local = t.sec + t.offset;
  std::int64_t days = FloorDiv(local, 86400);
  std::int64_t rem = local - days * 86400;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  if (y >= 0 && y <= 9999) {
    Digits(p, static_cast<std::uint64_t>(y), 4);
    p += 4;
  } else {
    // Years outside 0..9999 have no JSON form; the text is only for logs.
    p += std::snprintf(p, 24, "%04lld", static_cast<long long>(y));
  }
  *p++ = '-';
  Digits(p, m, 2);
  p[2] = '-';
  Digits(p + 3, d, 2);
  p[5] = 'T';
  Digits(p + 6, static_cast<std::uint64_t>(rem / 3600), 2);
  p[8] = ':';
  Digits(p + 9, static_cast<std::uint64_t>(rem / 60 % 60), 2);
  p[11] = ':';
  Digits(p + 12, static_cast<std::uint64_t>(rem % 60), 2);
  p += 14;
  if (t.nsec) {
    *p++ = '.';
    Digits(p, static_cast<std::uint64_t>(t.nsec), 9);
    int n = 9;
    while (p[n - 1] == '0') --n;  // trailing zeros dropped
    p += n;
  }
  if (t.offset == 0) {
    *p++ = 'Z';
  } else {
    int o = t.offset;
    *p++ = o < 0 ? '-' : '+';
    if (o < 0) o = -o;
    if (o / 3600 > 99) {
      p += std::snprintf(p, 16, "%02d", o / 3600);
    } else {
      Digits(p, static_cast<std::uint64_t>(o / 3600), 2);
      p += 2;
    }
    *p++ = ':';
    Digits(p, static_cast<std::uint64_t>(o / 60 % 60), 2);
    p += 2;
  }
  return p;
}

}  // namespace

std::string Time::RFC3339Nano() const {
  char buf[64];
  return std::string(buf, FormatTime(buf, *this));
}

void AppendTime(std::string& out, const Time& t) {
  char buf[64];
  buf[0] = '"';
  char* e = FormatTime(buf + 1, t);
  *e++ = '"';
  out.append(buf, e);
}

zerr::Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] { return zerr::Fail(zerr::Error::Msg("parsing time \"" + std::string(s) + "\" as RFC 3339: invalid")); };
  auto num = [&](size_t pos, size_t len, int& v) {
    if (pos + len > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, mi, se;
  if (!num(0, 4, Y) || s.size() < 20 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se))
    return bad();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || mi > 59 || se > 59) return bad();
  size_t i = 19;
  std::int32_t ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) ns = ns * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return bad();
    for (size_t k = digits; k < 9; ++k) ns *= 10;
  }
  std::int32_t off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return bad();
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  std::int64_t secs = DaysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 +
                      mi * 60 + se - off;
  Time t{secs, ns, off};
  return t;
}

// ---- decoding primitives --------------------------------------------------

namespace detail {

using namespace simdjson;

JType TypeOf(const El& e) {
  switch (e.type()) {
    case dom::element_type::NULL_VALUE: return JType::Null;
    case dom::element_type::BOOL: return JType::Bool;
    case dom::element_type::INT64: return JType::Int;
    case dom::element_type::UINT64: return JType::Uint;
    case dom::element_type::DOUBLE: return JType::Double;
    case dom::element_type::STRING: return JType::String;
    case dom::element_type::ARRAY: return JType::Array;
    case dom::element_type::OBJECT: return JType::Object;
  }
  return JType::Null;
}

const char* TypeName(JType t) {
  switch (t) {
    case JType::Null: return "null";
    case JType::Bool: return "bool";
    case JType::Int:
    case JType::Uint:
    case JType::Double: return "number";
    case JType::String: return "string";
    case JType::Array: return "array";
    case JType::Object: return "object";
  }
  return "value";
}

zerr::Error TypeError(const El& e, std::string_view want, std::string_view where) {
  std::string msg = "json: cannot unmarshal ";
  msg += TypeName(TypeOf(e));
  if (!where.empty()) {
    msg += " into field ";
    msg += where;
  }
  msg += " of type ";
  msg += want;
  return zerr::Error::Msg(std::move(msg));
}

zerr::Error GetBool(const El& e, bool& out, std::string_view where) {
  if (TypeOf(e) != JType::Bool) return TypeError(e, "bool", where);
  out = e.get_bool().value_unsafe();
  return {};
}

namespace {
template <class I>
bool ParseIntText(std::string_view s, I& v) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}
}  // namespace

zerr::Error GetInt(const El& e, std::int64_t& out, bool asString, std::string_view where) {
  JType t = TypeOf(e);
  if (asString) {
    if (t != JType::String || !ParseIntText(e.get_string().value_unsafe(), out))
      return zerr::Error::Msg("json: invalid use of ,string struct tag, trying to unmarshal into " + std::string(where));
    return {};
  }
  if (t == JType::Int) {
    out = e.get_int64().value_unsafe();
    return {};
  }
  return TypeError(e, "int64", where);
}

zerr::Error GetUint(const El& e, std::uint64_t& out, bool asString, std::string_view where) {
  JType t = TypeOf(e);
  if (asString) {
    if (t != JType::String || !ParseIntText(e.get_string().value_unsafe(), out))
      return zerr::Error::Msg("json: invalid use of ,string struct tag, trying to unmarshal into " + std::string(where));
    return {};
  }
  if (t == JType::Uint) {
    out = e.get_uint64().value_unsafe();
    return {};
  }
  if (t == JType::Int && e.get_int64().value_unsafe() >= 0) {
    out = static_cast<std::uint64_t>(e.get_int64().value_unsafe());
    return {};
  }
  return TypeError(e, "uint64", where);
}

zerr::Error GetDouble(const El& e, double& out, std::string_view where) {
  JType t = TypeOf(e);
  if (t == JType::Double || t == JType::Int || t == JType::Uint) {
    out = e.get_double().value_unsafe();
    return {};
  }
  return TypeError(e, "float64", where);
}

zerr::Error GetString(const El& e, std::string_view& out, std::string_view where) {
  if (TypeOf(e) != JType::String) return TypeError(e, "string", where);
  out = e.get_string().value_unsafe();
  return {};
}

zerr::Error GetRaw(const El& e, std::string& out) {
  out = simdjson::minify(e);
  return {};
}

size_t ArraySize(const El& e) {
  dom::array a = e.get_array().value_unsafe();
  return a.size();
}

zerr::Error ArrayEach(const El& e, void* ctx, zerr::Error (*fn)(void*, size_t, const El&)) {
  size_t i = 0;
  dom::array a = e.get_array().value_unsafe();
  for (dom::element x : a) {
    if (auto err = fn(ctx, i++, x)) return err;
  }
  return {};
}

zerr::Error ObjectEach(const El& e, void* ctx, zerr::Error (*fn)(void*, std::string_view, const El&)) {
  dom::object o = e.get_object().value_unsafe();
  for (dom::key_value_pair kv : o) {
    if (auto err = fn(ctx, kv.key, kv.value)) return err;
  }
  return {};
}

bool KeyMatch(std::string_view key, std::string_view name, bool exact) {
  if (key.size() != name.size()) return false;
  if (exact) return key == name;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

namespace {
// Trailing text after the first value: only white space counts as nothing.
size_t FirstValueEnd(std::string_view text, bool& ok);
}  // namespace

zerr::Error WithRoot(std::string_view text, bool allowTrailing, void* ctx, zerr::Error (*fn)(void*, const El&)) {
  thread_local dom::parser parser;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return zerr::Error::Msg("unexpected end of JSON input");
  std::string_view doc = text;
  if (allowTrailing) {
    bool ok = false;
    size_t end = FirstValueEnd(text, ok);
    if (!ok) return zerr::Error::Msg("unexpected end of JSON input");
    doc = text.substr(0, end);
  }
  dom::element root;
  auto err = parser.parse(doc.data(), doc.size(), true).get(root);
  std::string cleaned;
  if (err == UTF8_ERROR) {
    // Invalid UTF-8 inside strings becomes U+FFFD, as the peers' decoders do.
    cleaned.reserve(doc.size() + 16);
    const auto* p = reinterpret_cast<const unsigned char*>(doc.data());
    for (size_t i = 0; i < doc.size();) {
      size_t len = Utf8Len(p + i, doc.size() - i);
      if (len == 0) {
        cleaned += "\xEF\xBF\xBD";
        ++i;
      } else {
        cleaned.append(doc.data() + i, len);
        i += len;
      }
    }
    err = parser.parse(cleaned.data(), cleaned.size(), true).get(root);
  }
  if (err) return zerr::Error::Msg(std::string("invalid JSON: ") + error_message(err));
  return fn(ctx, root);
}

namespace {
size_t FirstValueEnd(std::string_view s, bool& ok) {
  size_t i = 0, n = s.size();
  while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  if (i == n) {
    ok = false;
    return 0;
  }
  int depth = 0;
  bool inStr = false;
  for (; i < n; ++i) {
    char c = s[i];
    if (inStr) {
      if (c == '\\') ++i;
      else if (c == '"') {
        inStr = false;
        if (depth == 0) {
          ok = true;
          return i + 1;
        }
      }
      continue;
    }
    if (c == '"') inStr = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth <= 0) {
        ok = depth == 0;
        return i + 1;
      }
    } else if (depth == 0 && (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',')) {
      ok = true;
      return i;
    }
  }
  ok = depth == 0 && !inStr;
  return n;
}
}  // namespace

}  // namespace detail

zerr::Error Validate(std::string_view text) {
  return detail::WithRoot(text, false, nullptr, [](void*, const detail::El&) -> zerr::Error { return {}; });
}

}  // namespace zjson
