#include "pkg/util/zylfltr/filter.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/util/zlog/log.h"

namespace zylfltr {

namespace {

void AppendLiteral(std::string& re, std::string_view lit) { re += RE2::QuoteMeta(re2::StringPiece(lit.data(), lit.size())); }

// Reads one UTF-8 character at s[i] (a malformed byte counts alone).
size_t CharLen(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return i + n <= s.size() ? n : 1;
}

// How deeply "{...}" groups may nest.
constexpr int kMaxAlternativeDepth = 1000;

zerr::Error SyntaxError(std::string_view why) { return zerr::Error::Msg("syntax error in pattern: " + std::string(why)); }

// Translates s[i..] up to the end (depth 0) or up to the closing brace of an
// alternative group (depth > 0, stopping at ',' or '}').
zerr::Error Translate(std::string_view s, size_t& i, int depth, std::string& re) {
  while (i < s.size()) {
    char c = s[i];
    if (depth > 0 && (c == ',' || c == '}')) return {};
    switch (c) {
      case '*':
        while (i < s.size() && s[i] == '*') ++i;
        re += ".*";
        continue;
      case '?':
        re += ".";
        ++i;
        continue;
      case '\\': {
        if (i + 1 >= s.size()) return SyntaxError("trailing backslash");
        size_t n = CharLen(s, i + 1);
        AppendLiteral(re, s.substr(i + 1, n));
        i += 1 + n;
        continue;
      }
      case '[': {
        size_t j = i + 1;
        std::string cls = "[";
        if (j < s.size() && s[j] == '!') {
          cls += '^';
          ++j;
        }
        bool any = false;
        while (j < s.size() && (s[j] != ']' || !any)) {
          if (s[j] == '\\') {
            if (j + 1 >= s.size()) return SyntaxError("trailing backslash");
            ++j;
          }
          size_t n = CharLen(s, j);
          std::string_view ch = s.substr(j, n);
          j += n;
          if (ch == "\\" || ch == "]" || ch == "[" || ch == "^" || ch == "-") cls += '\\';
          cls.append(ch);
          any = true;
          if (j + 1 < s.size() && s[j] == '-' && s[j + 1] != ']') {
            ++j;
            if (s[j] == '\\') {
              if (j + 1 >= s.size()) return SyntaxError("trailing backslash");
              ++j;
            }
            size_t m = CharLen(s, j);
            std::string_view hi = s.substr(j, m);
            j += m;
            if (hi < ch) return SyntaxError("bad character range");
            cls += '-';
            if (hi == "\\" || hi == "]" || hi == "[" || hi == "^" || hi == "-") cls += '\\';
            cls.append(hi);
          }
        }
        if (j >= s.size()) return SyntaxError("unclosed character class");
        cls += ']';
        re += cls;
        i = j + 1;
        continue;
      }
      case '{': {
        // Each level is a call: a bounded depth keeps a hostile pattern from
        // running the stack out.
        if (depth >= kMaxAlternativeDepth) return SyntaxError("alternatives nested too deeply");
        ++i;
        re += "(?:";
        for (bool first = true;; first = false) {
          if (!first) re += '|';
          if (auto err = Translate(s, i, depth + 1, re)) return err;
          if (i >= s.size()) return SyntaxError("unclosed alternatives");
          if (s[i] == '}') {
            ++i;
            break;
          }
          ++i;  // ','
        }
        re += ')';
        continue;
      }
      default: {
        size_t n = CharLen(s, i);
        AppendLiteral(re, s.substr(i, n));
        i += n;
      }
    }
  }
  return {};
}

std::vector<std::string_view> SplitComma(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = text.find(',', start);
    if (p == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, p - start));
    start = p + 1;
  }
}

zerr::Error FormatError(const zerr::Error& err, std::string_view piece) {
  return zerr::Error::Msg(err.text() + "  :  " + std::string(piece) + "  invalid format\n");
}

// Splits at runs of white space; leading white space gives an empty first
// word and trailing white space an empty last one.
std::vector<std::string> Words(std::string_view line) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::vector<std::string> out;
  size_t i = 0;
  std::string cur;
  while (i < line.size()) {
    if (ws(line[i])) {
      out.push_back(cur);
      cur.clear();
      while (i < line.size() && ws(line[i])) ++i;
      continue;
    }
    cur.push_back(line[i++]);
  }
  out.push_back(cur);
  return out;
}

}  // namespace

zerr::Result<Glob> Glob::Compile(std::string_view pattern) {
  std::string re = "(?s)";
  size_t i = 0;
  if (auto err = Translate(pattern, i, 0, re)) return zerr::Fail(err);
  if (i != pattern.size()) return zerr::Fail(SyntaxError("unexpected '" + std::string(1, pattern[i]) + "'"));
  RE2::Options opts;
  opts.set_log_errors(false);
  auto compiled = std::make_shared<const RE2>(re, opts);
  if (!compiled->ok()) return zerr::Fail(SyntaxError(compiled->error()));
  Glob g;
  g.regex_ = std::move(re);
  g.re_ = std::move(compiled);
  return g;
}

bool Glob::Match(std::string_view text) const {
  return re_ && RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

zerr::Error FilterList::PrepareFilterList(std::string_view text) {
  std::vector<FilterTerm> next;
  for (auto piece : SplitComma(text)) {
    auto g = Glob::Compile(piece);
    if (!g) {
      list_.clear();
      return FormatError(g.error(), piece);
    }
    next.push_back(FilterTerm{std::string(piece), std::move(*g)});
  }
  list_ = std::move(next);
  return {};
}

zerr::Error FilterList::Add(std::string_view pattern) {
  for (const auto& t : list_)
    if (t.Name == pattern) return zerr::Error::Msg(std::string(pattern) + "  already available in filter list\n");
  auto g = Glob::Compile(pattern);
  if (!g) return FormatError(g.error(), pattern);
  list_.push_back(FilterTerm{std::string(pattern), std::move(*g)});
  return {};
}

zerr::Error FilterList::Remove(std::string_view pattern) {
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->Name == pattern) {
      list_.erase(it);
      return {};
    }
  }
  return zerr::Error::Msg("Item not available in filter list\n");
}

zerr::Error FilterList::AddFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    auto err = zerr::Error::Path("open", path, errno);
    zlog::Printf("Exclude Filter Open file {} error: {}", path, err.text());
    return err;
  }
  std::string data;
  char buf[65536];
  zerr::Error readErr;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // A failing read (a directory, say) ends the file here.
      readErr = zerr::Error::Path("read", path, errno);
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  bool first = true;
  size_t start = 0;
  for (;;) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) break;  // a last line without a line feed is not used
    std::string_view line(data.data() + start, nl + 1 - start);
    start = nl + 1;
    auto w = Words(line);
    zlog::Printf("Entry: {} {}", w[0], w[1]);
    if (w[0] == "REMOVE") {
      (void)Remove(w[1]);
      continue;
    }
    const std::string& pattern = w[0] == "ADD" ? w[1] : w[0];
    if (first) {
      first = false;
      (void)PrepareFilterList(pattern);
    } else {
      (void)Add(pattern);
    }
  }
  return readErr;
}

bool FilterList::ZylFilter(std::string_view text) const {
  for (const auto& t : list_)
    if (t.Pattern.Match(text)) return true;
  return false;
}

std::vector<std::string> FilterList::Names() const {
  std::vector<std::string> out;
  for (const auto& t : list_) out.push_back(t.Name);
  return out;
}

}  // namespace zylfltr
