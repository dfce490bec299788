// A small JSON scanner for the message envelope: the members of interest are
// read directly, and values such as args and result are skipped over and kept
// as the raw text of the frame, without a document model. The envelope
// decoder and the hub's relay share it, so both read frames by one set of
// token rules.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace birpc {

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool take(char c) {
    ws();
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  std::size_t pos() const { return i_; }
  std::string_view slice(std::size_t a, std::size_t b) const { return s_.substr(a, b - a); }

  // Skips one string starting at the quote; sets hasEscape.
  bool skipString(bool& hasEscape) {
    if (peek() != '"') return false;
    ++i_;
    hasEscape = false;
    const char* base = s_.data();
    std::size_t n = s_.size();
    while (i_ < n) {
      const void* q = std::memchr(base + i_, '"', n - i_);
      if (!q) return false;
      std::size_t qi = static_cast<std::size_t>(static_cast<const char*>(q) - base);
      // Count the backslashes right before the quote.
      std::size_t k = qi;
      while (k > i_ && base[k - 1] == '\\') --k;
      if (!hasEscape && std::memchr(base + i_, '\\', qi - i_)) hasEscape = true;
      i_ = qi + 1;
      if ((qi - k) % 2 == 0) return true;
    }
    return false;
  }

  // Skips one JSON value of any kind.
  bool skipValue(int depth = 0) {
    if (depth > 512) return false;
    ws();
    char c = peek();
    bool esc;
    if (c == '"') return skipString(esc);
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++i_;
      if (take(close)) return true;
      for (;;) {
        if (c == '{') {
          ws();
          if (!skipString(esc) || !take(':')) return false;
        }
        if (!skipValue(depth + 1)) return false;
        if (take(',')) continue;
        return take(close);
      }
    }
    std::size_t start = i_;
    while (i_ < s_.size()) {
      char d = s_[i_];
      if ((d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || d == '-' || d == '+' || d == '.' || d == 'E') ++i_;
      else break;
    }
    if (i_ == start) return false;
    std::string_view tok = slice(start, i_);
    if (tok == "true" || tok == "false" || tok == "null") return true;
    return (tok[0] == '-' || (tok[0] >= '0' && tok[0] <= '9')) && tok.find_first_of("abcdfghijklmnopqrstuvwxyz") == std::string_view::npos;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace birpc
