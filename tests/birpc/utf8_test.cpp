// The websocket layer's UTF-8 check of text messages: the same verdict as
// the RPC's own whole-text check, whatever pieces a message arrives in, and
// a split code point that cannot be valid failing at the piece that shows it.
#include <boost/beast/websocket/detail/utf8_checker.hpp>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/birpc/message.h"

namespace {

namespace wsd = boost::beast::websocket::detail;

bool CheckInPieces(const std::string& s, const std::vector<std::size_t>& cuts) {
  wsd::utf8_checker c;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    if (cut < at || cut > s.size()) continue;
    if (!c.write(reinterpret_cast<const std::uint8_t*>(s.data() + at), cut - at)) return false;
    at = cut;
  }
  return c.write(reinterpret_cast<const std::uint8_t*>(s.data() + at), s.size() - at) && c.finish();
}

TEST(WebsocketUtf8, AgreesWithTheWholeTextCheckInAnyPieces) {
  // Valid code points of every length and range edge, and bytes and
  // sequences that are never valid.
  const std::vector<std::string> parts = {"a",
                                          "base64+/=",
                                          std::string(70, 'x'),
                                          "\xc2\x80",
                                          "\xdf\xbf",
                                          "\xe0\xa0\x80",
                                          "\xed\x9f\xbf",
                                          "\xee\x80\x80",
                                          "\xef\xbf\xbf",
                                          "\xf0\x90\x80\x80",
                                          "\xf4\x8f\xbf\xbf",
                                          "\xc0\x80",
                                          "\xc1\xbf",
                                          "\x80",
                                          "\xbf",
                                          "\xe0\x9f\xbf",
                                          "\xed\xa0\x80",
                                          "\xf0\x8f\xbf\xbf",
                                          "\xf4\x90\x80\x80",
                                          "\xf5\x80\x80\x80",
                                          "\xf8",
                                          "\xff",
                                          "\xe2\x82",
                                          "\xf0\x90\x80",
                                          std::string(1, '\0')};
  std::mt19937 rng(11);
  int valid = 0, invalid = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 12);
    // Mostly valid texts, so that both verdicts come up often.
    for (int i = 0; i < n; ++i) s += parts[rng() % (round % 2 ? 11 : parts.size())];
    const bool want = birpc::IsUtf8(s);
    (want ? valid : invalid)++;
    EXPECT_EQ(CheckInPieces(s, {}), want) << "whole: " << testing::PrintToString(s);
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < s.size(); at += 1 + rng() % 5) cuts.push_back(at);
    EXPECT_EQ(CheckInPieces(s, cuts), want) << "in pieces: " << testing::PrintToString(s);
    std::vector<std::size_t> every;
    for (std::size_t at = 1; at < s.size(); ++at) every.push_back(at);
    EXPECT_EQ(CheckInPieces(s, every), want) << "byte by byte: " << testing::PrintToString(s);
  }
  EXPECT_GT(valid, 500);
  EXPECT_GT(invalid, 500);
}

TEST(WebsocketUtf8, SplitCodePointFailsAsSoonAsItCannotBeValid) {
  struct Case {
    std::string piece;
    bool writeOk;  // the piece alone, as the end of a write
  } cases[] = {
      {"ab\xe2\x82", true}, {"\xf0\x90", true},  {"\xf4\x8f\xbf", true},  {"\xe0", true},      {"ab\xc0", false},
      {"\xc1", false},      {"\xf5", false},     {"\xed\xa0", false},     {"\xf4\x90", false}, {"\xe0\x80", false},
      {"\xf0\x8f", false},  {"\xe2\x28", false}, {"\xf0\x90\x28", false}, {"\x80", false},
  };
  for (const auto& c : cases) {
    wsd::utf8_checker k;
    EXPECT_EQ(k.write(reinterpret_cast<const std::uint8_t*>(c.piece.data()), c.piece.size()), c.writeOk)
        << testing::PrintToString(c.piece);
    if (c.writeOk) {
      EXPECT_FALSE(k.finish()) << "an unfinished code point ends the text";
    }
  }
  // A code point finished by the next write, and a bad continuation there.
  wsd::utf8_checker k;
  ASSERT_TRUE(k.write(reinterpret_cast<const std::uint8_t*>("\xf0\x9f"), 2));
  ASSERT_TRUE(k.write(reinterpret_cast<const std::uint8_t*>("\x98"), 1));
  ASSERT_TRUE(k.write(reinterpret_cast<const std::uint8_t*>("\x80z"), 2));
  EXPECT_TRUE(k.finish());
  ASSERT_TRUE(k.write(reinterpret_cast<const std::uint8_t*>("\xe2\x82"), 2));
  EXPECT_FALSE(k.write(reinterpret_cast<const std::uint8_t*>("z"), 1));
  wsd::utf8_checker j;  // a later byte that rules out the code point fails its own write
  ASSERT_TRUE(j.write(reinterpret_cast<const std::uint8_t*>("\xf0"), 1));
  EXPECT_TRUE(j.write(nullptr, 0));
  EXPECT_FALSE(j.write(reinterpret_cast<const std::uint8_t*>("\x80"), 1));
  EXPECT_TRUE(wsd::check_utf8("caf\xc3\xa9", 5));
  EXPECT_FALSE(wsd::check_utf8("caf\xc3", 4));
}

}  // namespace
