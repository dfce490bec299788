// The split of a URL into its scheme, authority and the rest, and of an
// authority's host from its port, as every URL reader here does it; the
// checks each reader makes of the parts stay with that reader. Views point
// into the text given. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zurl {

struct Parts {
  bool hasScheme = false;      // the text holds "://"
  std::string_view scheme;     // before the first "://" ("" without one)
  std::string_view authority;  // after it (or from the start), up to the first of `ends`
  std::string_view rest;       // from that character on ("" when there is none)
};

// Splits at the first "://"; the authority runs to the first of `ends`.
Parts Split(std::string_view url, std::string_view ends = "/?#");

// "host", "host:port", "[v6]" or "[v6]:port": the host without brackets and
// the port ("" when none is given; without brackets the port follows the
// last ":"). False for a "[" without its "]".
bool SplitHostPort(std::string_view hostPort, std::string& host, std::string& port);

// The URL with the password of its user information replaced by "xxxxx",
// for logs and error texts. Errs on the side of hiding: a password holding a
// raw "/", "?" or "#" (not a valid URL) is hidden up to the last "@" too.
std::string Redact(std::string_view url);

}  // namespace zurl
