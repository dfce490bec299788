// Small string helpers shared by packages that parse user-given lists or
// print texts they were given.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zstr {

// The bytes of s as unsigned values (0..255), for code that classifies or
// encodes them one by one: for (unsigned char c : zstr::Bytes(s)).
inline std::span<const unsigned char> Bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Splits s at every sep, keeping empty pieces: "a^^b" gives {"a", "", "b"},
// "" gives {""}.
inline std::vector<std::string> SplitAll(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// Appends s to out with backslashes and control characters escaped (\\,
// \n, \r, \t, else \xNN), and double quotes too when quotes is set: a
// text of any origin stays on one line and reads back unambiguously.
inline void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned char c : Bytes(s)) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"':
        if (quotes) out += '\\';
        out += '"';
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

// s in double quotes, escaped as AppendEscaped does with quotes.
inline std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  AppendEscaped(out, s, true);
  return out + "\"";
}

}  // namespace zstr
