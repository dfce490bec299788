#include "pkg/util/zuuid/uuid.h"

#include <sys/random.h>

#include <cerrno>

namespace zuuid {
namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

zerr::Result<UUID> UUID::NewV4() {
  UUID u;
  size_t got = 0;
  while (got < u.bytes.size()) {
    ssize_t n = ::getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zerr::Fail(zerr::Error::Sys(errno).Wrap("getrandom"));
    }
    got += static_cast<size_t>(n);
  }
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

zerr::Result<UUID> UUID::Parse(std::string_view s) {
  auto bad = [&] { return zerr::Fail(zerr::Error::Msg("invalid UUID length: " + std::to_string(s.size()))); };
  if (s.size() == 36 + 9 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) s.remove_prefix(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string digits;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (s[i] == '-')) return zerr::Fail(zerr::Error::Msg("invalid UUID format"));
      if (!dash) digits.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    digits.assign(s);
  } else {
    return bad();
  }
  UUID u;
  for (size_t i = 0; i < 16; ++i) {
    int hi = hexVal(digits[2 * i]), lo = hexVal(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return zerr::Fail(zerr::Error::Msg("invalid UUID format"));
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return u;
}

bool UUID::IsZero() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

std::string UUID::String() const {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 15]);
  }
  return out;
}

zerr::Error UUID::zjson_parse(std::string_view text) {
  auto u = Parse(text);
  if (!u) return u.error();
  *this = *u;
  return {};
}

}  // namespace zuuid
