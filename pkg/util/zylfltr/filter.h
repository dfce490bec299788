// An ordered list of glob patterns, loaded from a filter file.
//
// Pattern syntax (a match covers the whole text): "*" and "**" match any run
// of characters, "/" included; "?" one character; "[...]" one character of a
// set or range, "[!...]" one outside it; "{a,b}" any of the alternatives
// (groups nest at most 1000 deep); "\" makes the next character plain. A
// comma is special only inside braces.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/zerr/error.h"

namespace re2 {
class RE2;
}

namespace zylfltr {

// A compiled glob.
class Glob {
 public:
  static zerr::Result<Glob> Compile(std::string_view pattern);
  bool Match(std::string_view text) const;
  // The regular expression the glob was translated to.
  const std::string& Regex() const { return regex_; }

 private:
  std::string regex_;
  std::shared_ptr<const re2::RE2> re_;
};

struct FilterTerm {
  std::string Name;
  Glob Pattern;
};

class FilterList {
 public:
  // Replaces the list by the patterns of a comma-separated text.
  zerr::Error PrepareFilterList(std::string_view text);
  zerr::Error Add(std::string_view pattern);
  zerr::Error Remove(std::string_view pattern);
  // Applies the lines of a filter file ("ADD p", "REMOVE p", or "p").
  zerr::Error AddFile(const std::string& path);
  // True when any pattern matches the text.
  bool ZylFilter(std::string_view text) const;

  std::vector<std::string> Names() const;

 private:
  std::vector<FilterTerm> list_;
};

}  // namespace zylfltr
