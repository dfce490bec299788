#include "pkg/util/zmsgpack/msgpack.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    h += {d[c >> 4], d[c & 15]};
  }
  return h;
}

struct Golden {
  const char* name;
  std::function<void(zmsgpack::Writer&)> write;
  const char* hex;
};

TEST(Msgpack, GoldenEncodings) {
  const std::string s32(32, 'x');
  const Golden cases[] = {
      {"nil", [](auto& w) { w.Nil(); }, "c0"},
      {"true/false", [](auto& w) { w.Bool(true), w.Bool(false); }, "c3c2"},
      {"fixint", [](auto& w) { w.Int(0), w.Int(1), w.Int(127); }, "00017f"},
      {"uint8", [](auto& w) { w.Int(128), w.Int(255); }, "cc80ccff"},
      {"uint16", [](auto& w) { w.Int(256); }, "cd0100"},
      {"uint32", [](auto& w) { w.Int(65536); }, "ce00010000"},
      {"uint64", [](auto& w) { w.Int(1ll << 32); }, "cf0000000100000000"},
      {"negative fixint", [](auto& w) { w.Int(-1), w.Int(-32); }, "ffe0"},
      {"int8/16/32/64", [](auto& w) { w.Int(-33), w.Int(-129), w.Int(-32769), w.Int(-(1ll << 31) - 1); },
       "d0dfd1ff7fd2ffff7fffd3ffffffff7fffffff"},
      {"fixstr", [](auto& w) { w.Str("Entry"); }, "a5456e747279"},
      {"str8", [&](auto& w) { w.Str(s32); }, nullptr},
      {"bin8", [](auto& w) { w.Bin(std::string_view("\x01\x02", 2)); }, "c4020102"},
      {"array and map headers", [](auto& w) { w.ArrayHeader(2), w.MapHeader(1), w.ArrayHeader(16), w.MapHeader(16); },
       "9281dc0010de0010"},
  };
  for (const auto& c : cases) {
    zmsgpack::Writer w;
    c.write(w);
    if (c.hex) EXPECT_EQ(Hex(w.bytes()), c.hex) << c.name;
    else EXPECT_EQ(Hex(w.bytes()), "d920" + Hex(s32)) << c.name;
  }
}

TEST(Msgpack, ReadsBackAndSkipsUnknownValues) {
  zmsgpack::Writer w;
  w.MapHeader(3);
  w.Str("Wait");
  w.ArrayHeader(2), w.Nil(), w.Bin("ab");
  w.Str("Entry");
  w.Int(-70000);
  w.Str("Big");
  w.Int(1ll << 40);
  zmsgpack::Reader r(w.bytes());
  auto n = r.MapHeader();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(*r.Str(), "Wait");
  EXPECT_FALSE(r.Skip());
  EXPECT_EQ(*r.Str(), "Entry");
  EXPECT_EQ(*r.Int(), -70000);
  EXPECT_EQ(*r.Str(), "Big");
  EXPECT_EQ(*r.Int(), 1ll << 40);
  EXPECT_EQ(r.Peek(), zmsgpack::Reader::Type::End);
}

TEST(Msgpack, TruncatedAndWrongInputFailCleanly) {
  const std::string inputs[] = {
      std::string("\xcd\x01", 2),      // uint16 cut short
      std::string("\xa5" "Ent", 4),   // fixstr longer than the input
      std::string("\xc6\xff\xff\xff\xff", 5),  // bin32 claiming 4 GiB
      std::string("\xdd\xff\xff\xff\xff", 5),  // array32 of absent elements
      std::string("\xc1", 1),          // never-used code
      std::string("\xcf\xff\xff\xff\xff\xff\xff\xff\xff", 9),  // uint64 beyond int64
  };
  for (const auto& in : inputs) {
    zmsgpack::Reader r(in);
    EXPECT_TRUE(r.Skip() || !r.Int()) << Hex(in);
  }
  zmsgpack::Reader r(std::string_view("\xa1x", 2));
  EXPECT_FALSE(r.Int());
  EXPECT_EQ(r.Int().error().text(), "msgpack: expected integer, found code 0xa1");
}

}  // namespace
