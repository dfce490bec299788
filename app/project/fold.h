// ASCII case folding for the package's header and key matching. Inline
// here, so that the files that use it also build on their own (the
// multipart fuzzer compiles them without the rest of the package).
#pragma once

#include <cstddef>
#include <string_view>

namespace project {

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal but for the case of ASCII letters.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

}  // namespace project
