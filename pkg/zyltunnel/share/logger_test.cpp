#include "pkg/zyltunnel/share/logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <vector>

namespace share {
namespace {

struct Lines {
  std::mutex mu;
  std::vector<std::string> got;
  LogCapture cap{[this](std::string_view l) {
    std::lock_guard g(mu);
    got.emplace_back(l);
  }};
  std::vector<std::string> Take() {
    std::lock_guard g(mu);
    return std::exchange(got, {});
  }
};

TEST(PrefixedLogger, SwitchesPrefixesAndForks) {
  Lines lines;
  Logger server("server");
  server.Infof("off {}", 1);
  server.Debugf("off {}", 2);
  EXPECT_TRUE(lines.Take().empty());

  server.SetInfo(true);
  auto session = server.Fork("session#{}", 3);   // info on, debug off
  server.SetDebug(true);                          // does not reach the fork
  auto conn = session.Fork("conn#{}", 7);
  conn.Debugf("hidden");
  conn.Infof("Open {}", "x");
  server.Debugf("dbg");
  auto got = lines.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d server: session#3: conn#7: Open x\n)")))
      << got[0];
  EXPECT_TRUE(got[1].ends_with(" server: dbg\n")) << got[1];

  EXPECT_EQ(conn.Prefix(), "server: session#3: conn#7");
  EXPECT_EQ(conn.Errorf("access to '{}' denied", ":").text(), "server: session#3: conn#7: access to ':' denied");
  EXPECT_TRUE(lines.Take().empty());  // Errorf writes nothing

  Logger fresh("new");
  EXPECT_FALSE(fresh.InfoOn());
  EXPECT_FALSE(fresh.DebugOn());
}

TEST(PrefixedLogger, StandardLoggerLine) {
  Lines lines;
  StdLog("<WARNING> non-binary msg");
  auto got = lines.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d <WARNING> non-binary msg\n)")));
}

TEST(ByteCounts, DecimalThreeFigures) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},          {999, "999 B"},        {1000, "1.00 kB"},     {1234, "1.23 kB"},
      {12345, "12.3 kB"},  {123456, "123 kB"},    {999499, "999 kB"},    {999500, "1.00 MB"},
      {1000000, "1.00 MB"}, {1073741824, "1.07 GB"}, {99950000, "100 MB"},
      {18446744073709551615ull, "18.4 EB"},
  };
  for (auto [n, want] : cases) EXPECT_EQ(HumanBytes(n), want) << n;
}

TEST(ConnCounters, TextAndSteps) {
  ConnStats s;
  EXPECT_EQ(s.String(), "[0/0]");
  EXPECT_EQ(s.New(), 1);
  EXPECT_EQ(s.New(), 2);
  s.Open();
  EXPECT_EQ(s.String(), "[1/2]");
  s.Close();
  EXPECT_EQ(s.String(), "[0/2]");
}

}  // namespace
}  // namespace share
