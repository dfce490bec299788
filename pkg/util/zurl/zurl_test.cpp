#include "pkg/util/zurl/zurl.h"

#include <gtest/gtest.h>

namespace {

TEST(Zurl, Split) {
  struct Case {
    std::string_view url, ends;
    bool hasScheme;
    std::string_view scheme, authority, rest;
  } cases[] = {
      {"wss://h:1/p?q#f", "/?#", true, "wss", "h:1", "/p?q#f"},
      {"ws://h", "/?#", true, "ws", "h", ""},
      {"ws://h?x", "/?#", true, "ws", "h", "?x"},
      {"ws://h?x/y", "/", true, "ws", "h?x", "/y"},  // only "/" ends it
      {"ws://u:p@h/", "/?#", true, "ws", "u:p@h", "/"},
      {"://h/p", "/?#", true, "", "h", "/p"},
      {"h:80/p", "/?#", false, "", "h:80", "/p"},
      {"[::1]", "/?#", false, "", "[::1]", ""},
      {"", "/?#", false, "", "", ""},
      {"a://b://c/d", "/", true, "a", "b:", "//c/d"},  // the first "://" counts
  };
  for (const auto& c : cases) {
    auto p = zurl::Split(c.url, c.ends);
    EXPECT_EQ(p.hasScheme, c.hasScheme) << c.url;
    EXPECT_EQ(p.scheme, c.scheme) << c.url;
    EXPECT_EQ(p.authority, c.authority) << c.url;
    EXPECT_EQ(p.rest, c.rest) << c.url;
  }
}

TEST(Zurl, SplitHostPort) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view host, port;
  } cases[] = {
      {"h", true, "h", ""},
      {"h:8080", true, "h", "8080"},
      {"h:", true, "h", ""},
      {"a:b:c", true, "a:b", "c"},  // the last ":" without brackets
      {"[::1]", true, "::1", ""},
      {"[::1]:9", true, "::1", "9"},
      {"[::1]x", true, "::1", ""},
      {"[::1", false, "", ""},
      {"", true, "", ""},
  };
  for (const auto& c : cases) {
    std::string host = "old", port = "old";
    EXPECT_EQ(zurl::SplitHostPort(c.in, host, port), c.ok) << c.in;
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(Zurl, RedactHidesEveryPassword) {
  struct {
    std::string url, want;
  } urls[] = {
      {"http://u:secret@proxy:3128", "http://u:xxxxx@proxy:3128"},
      {"http://u@proxy:3128/x", "http://u@proxy:3128/x"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"u:secret@proxy:3128", "u:xxxxx@proxy:3128"},
      {"http://u:p:q@h/a@b", "http://u:xxxxx@h/a@b"},
      // A raw "/", "?" or "#" in the password: not a valid URL, and still no password shown.
      {"http://u:pa/ss@proxy:3128", "http://u:xxxxx@proxy:3128"},
      {"http://u:p?w@proxy:3128", "http://u:xxxxx@proxy:3128"},
      {"http://u:#p/w@x@proxy:3128", "http://u:xxxxx@proxy:3128"},
      {"http://h:80/a@b", "http://h:80/a@b"},
      {"http://[::1]:80/a@b", "http://[::1]:80/a@b"},
      {"//u:secret@h/x", "//u:xxxxx@h/x"},
      {"http://u:p@h/path?x=a@b", "http://u:xxxxx@h/path?x=a@b"},
  };
  for (const auto& tc : urls) EXPECT_EQ(zurl::Redact(tc.url), tc.want);
}

}  // namespace
