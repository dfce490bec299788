// Small string helpers shared by packages that parse user-given lists.
#pragma once

#include <string>
#include <vector>

namespace zstr {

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

}  // namespace zstr
