#include "pkg/zyltunnel/share/flags.h"

#include <gtest/gtest.h>

namespace share {
namespace {

using namespace std::chrono_literals;

struct Opts {
  std::string host, port;
  bool socks = false, tls = true;
  int retries = 0;
  std::chrono::nanoseconds keep{};
};

void Define(FlagSet& fs, Opts& o) {
  fs.String("host", &o.host, "0.0.0.0");
  fs.String("port", &o.port, "");
  fs.Bool("socks5", &o.socks, false);
  fs.Bool("TLS", &o.tls, true);
  fs.Int("max-retry-count", &o.retries, -1);
  fs.Duration("keepalive", &o.keep, 0s);
}

TEST(FlagSet, ParsesTheWaysAnOptionIsWritten) {
  struct Case {
    std::vector<std::string> args;
    std::string host, port;
    bool socks, tls;
    int retries;
    std::chrono::nanoseconds keep;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "0.0.0.0", "", false, true, -1, 0s, {}},
      {{"-host", "h1", "--port=9"}, "h1", "9", false, true, -1, 0s, {}},
      {{"--host=a=b", "x"}, "a=b", "", false, true, -1, 0s, {"x"}},
      // A value may begin with a dash when it is the next argument.
      {{"-port", "-1"}, "0.0.0.0", "-1", false, true, -1, 0s, {}},
      // Flag options stand alone or take "=value"; never the next argument.
      {{"--socks5", "true"}, "0.0.0.0", "", true, true, -1, 0s, {"true"}},
      {{"-socks5=false", "--TLS=false"}, "0.0.0.0", "", false, false, -1, 0s, {}},
      {{"-TLS=0", "-socks5=T"}, "0.0.0.0", "", true, false, -1, 0s, {}},
      // The last of repeated options wins.
      {{"-port", "1", "-port", "2"}, "0.0.0.0", "2", false, true, -1, 0s, {}},
      {{"-max-retry-count", "0x10", "-keepalive", "1h30m"}, "0.0.0.0", "", false, true, 16, 90min, {}},
      {{"--keepalive=1.5s", "-max-retry-count=-3"}, "0.0.0.0", "", false, true, -3, 1500ms, {}},
      // Parsing stops at the first non-option, at "-" and after "--".
      {{"srv", "-host", "h"}, "0.0.0.0", "", false, true, -1, 0s, {"srv", "-host", "h"}},
      {{"-", "-host", "h"}, "0.0.0.0", "", false, true, -1, 0s, {"-", "-host", "h"}},
      {{"--", "-host", "h"}, "0.0.0.0", "", false, true, -1, 0s, {"-host", "h"}},
  };
  for (const auto& c : cases) {
    FlagSet fs;
    Opts o;
    Define(fs, o);
    std::string name = testing::PrintToString(c.args);
    ASSERT_FALSE(fs.Parse(c.args)) << name;
    EXPECT_EQ(o.host, c.host) << name;
    EXPECT_EQ(o.port, c.port) << name;
    EXPECT_EQ(o.socks, c.socks) << name;
    EXPECT_EQ(o.tls, c.tls) << name;
    EXPECT_EQ(o.retries, c.retries) << name;
    EXPECT_EQ(o.keep, c.keep) << name;
    EXPECT_EQ(fs.Args(), c.rest) << name;
  }
}

TEST(FlagSet, RefusesWithTheParsersMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--Host", "a"}, "flag provided but not defined: -Host"},
      {{"---host"}, "bad flag syntax: ---host"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-host"}, "flag needs an argument: -host"},
      {{"-keepalive", "30"}, "invalid value \"30\" for flag -keepalive: parse error"},
      {{"-keepalive=5d"}, "invalid value \"5d\" for flag -keepalive: parse error"},
      {{"-max-retry-count", "ten"}, "invalid value \"ten\" for flag -max-retry-count: parse error"},
      {{"-socks5=yes"}, "invalid boolean value \"yes\" for -socks5: parse error"},
      {{"-h"}, std::string(FlagSet::kHelpRequested)},
      {{"--help"}, std::string(FlagSet::kHelpRequested)},
  };
  for (const auto& c : cases) {
    FlagSet fs;
    Opts o;
    Define(fs, o);
    auto err = fs.Parse(c.args);
    EXPECT_EQ(err.text(), c.err) << testing::PrintToString(c.args);
  }
}

TEST(Duration, ReadsAndWritesGoDurations) {
  struct Case {
    std::string text;
    std::optional<std::chrono::nanoseconds> want;
    std::string err;
  } cases[] = {
      {"0", 0ns, ""},
      {"100ms", 100ms, ""},
      {"2m", 2min, ""},
      {"1h30m", 90min, ""},
      {"-1.5s", -1500ms, ""},
      {".5us", 500ns, ""},
      {"1\xc2\xb5s", 1us, ""},
      {"30", std::nullopt, "time: missing unit in duration \"30\""},
      {"", std::nullopt, "time: invalid duration \"\""},
      {"1x", std::nullopt, "time: unknown unit \"x\" in duration \"1x\""},
      {"s", std::nullopt, "time: invalid duration \"s\""},
      {"9999999999h", std::nullopt, "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(d) << c.text << ": " << d.error().text();
      EXPECT_EQ(*d, *c.want) << c.text;
    } else {
      ASSERT_FALSE(d) << c.text;
      EXPECT_EQ(d.error().text(), c.err);
    }
  }
  struct Fmt {
    std::chrono::nanoseconds d;
    std::string text;
  } fmts[] = {{0ns, "0s"}, {100ms, "100ms"}, {5min, "5m0s"}, {1500ns, "1.5\xc2\xb5s"}, {3723500ms, "1h2m3.5s"}, {-2s, "-2s"}};
  for (const auto& f : fmts) EXPECT_EQ(FormatDuration(f.d), f.text);
}

}  // namespace
}  // namespace share
