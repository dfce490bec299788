// The command-line flag sets of the tunnel programs, in the style the
// tunnel's users know: an option is written with one or two dashes
// ("-v", "--v"), its value follows after "=" or as the next argument, a
// flag option stands alone or takes "=true"/"=false" (also 1/0, t/f,
// TRUE/FALSE, True/False), names are case-sensitive, a repeated option
// keeps its last value, and parsing stops at the first argument that is
// not an option ("-" alone is one) or after "--".
//
// Parse only returns errors; what is printed, and where, is the caller's
// (the `zyltunnel` commands and zylc's in-process tunnel report
// differently). Plain values, no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/zerr/error.h"

namespace share {

// Go duration syntax: an optional sign, then one or more decimal numbers
// (fractions allowed) each with a unit "ns", "us" ("µs", "μs"), "ms", "s",
// "m", "h"; "0" alone is zero. Errors: `time: invalid duration "<text>"`,
// `time: missing unit in duration "<text>"`, `time: unknown unit "<u>" in
// duration "<text>"`.
zerr::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Go's text of a duration: "1h2m3.5s", "100ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

class FlagSet {
 public:
  // The error of "-h" / "-help" when the set does not define them.
  static constexpr std::string_view kHelpRequested = "flag: help requested";
  static bool IsHelp(const zerr::Error& e) { return e && e.text() == kHelpRequested; }

  void String(std::string name, std::string* p, std::string def);
  void Bool(std::string name, bool* p, bool def);
  void Int(std::string name, int* p, int def);
  void Duration(std::string name, std::chrono::nanoseconds* p, std::chrono::nanoseconds def);

  // Parses args (without the program or command name). Errors, as the
  // message to show: "flag provided but not defined: -x", "bad flag
  // syntax: ---x", "flag needs an argument: -x", `invalid value "v" for
  // flag -x: parse error`, `invalid boolean value "v" for -x: parse
  // error`, or kHelpRequested.
  zerr::Error Parse(const std::vector<std::string>& args);
  // The arguments after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the option was given on the command line.
  bool Given(std::string_view name) const;

 private:
  enum class Kind { String, Bool, Int, Duration };
  struct Flag {
    Kind kind;
    void* p;
    bool given = false;
  };
  zerr::Error set(const std::string& name, Flag& f, const std::string& value);

  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace share
