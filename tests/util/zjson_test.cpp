// The JSON layer: encodings, decode rules, times and base64.
#include <gtest/gtest.h>

#include "pkg/util/zjson/json.h"

namespace {

struct Inner {
  std::int64_t N = 0;
  static constexpr auto zjson_fields() { return std::make_tuple(zjson::F("n", &Inner::N)); }
};

struct Rec {
  std::string S;
  std::int64_t I = 0;
  std::uint32_t U = 0;
  bool B = false;
  std::vector<std::string> L;
  std::optional<Inner> P;
  zjson::Bytes Data;
  zjson::Time T;
  std::string Omit;
  std::int64_t Quoted = 0;
  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("s", &Rec::S), zjson::F("i", &Rec::I), zjson::F("u", &Rec::U),
                           zjson::F("b", &Rec::B), zjson::F("l", &Rec::L), zjson::F("p", &Rec::P),
                           zjson::F("data", &Rec::Data), zjson::F("t", &Rec::T),
                           zjson::F("omit", &Rec::Omit, zjson::OmitEmpty), zjson::F("q", &Rec::Quoted, zjson::AsString));
  }
};

TEST(Zjson, EncodingsInDeclaredOrder) {
  Rec r;
  r.S = "<a&b>\n\x01\xff\xe2\x80\xa8";
  r.I = -5;
  r.U = 7;
  r.L = {"x"};
  r.Data = zjson::Bytes(std::string("\x00\x01\xfe", 3));
  r.Quoted = 12;
  EXPECT_EQ(zjson::Marshal(r),
            R"({"s":"\u003ca\u0026b\u003e\n\u0001)"
            "\xef\xbf\xbd"
            R"(\u2028","i":-5,"u":7,"b":false,"l":["x"],"p":null,"data":"AAH+","t":"0001-01-01T00:00:00Z","q":"12"})");
  Rec plain;
  plain.S = "<&>";
  plain.Omit = "here";
  EXPECT_EQ(zjson::MarshalPlain(plain),
            R"({"s":"<&>","i":0,"u":0,"b":false,"l":[],"p":null,"data":null,"t":"0001-01-01T00:00:00Z","omit":"here","q":"0"})"
            "\n");
}

TEST(Zjson, DecodeRules) {
  Rec r;
  r.S = "kept";
  r.I = 9;
  r.L = {"old"};
  // Any order, case-insensitive keys, unknown keys ignored, null leaves the member.
  ASSERT_FALSE(zjson::Unmarshal(R"({"U":3,"zzz":[1],"S":null,"L":null,"p":{"N":4},"data":"AAH+","q":"-2"})", r));
  EXPECT_EQ(r.S, "kept");
  EXPECT_EQ(r.I, 9);
  EXPECT_EQ(r.U, 3u);
  EXPECT_EQ(r.L, std::vector<std::string>{"old"});
  ASSERT_TRUE(r.P);
  EXPECT_EQ(r.P->N, 4);
  EXPECT_EQ(r.Data.str(), std::string("\x00\x01\xfe", 3));
  EXPECT_EQ(r.Quoted, -2);
  // An exact key wins over a case-insensitive one.
  struct Two {
    std::string a, A;
    static constexpr auto zjson_fields() { return std::make_tuple(zjson::F("a", &Two::a), zjson::F("A", &Two::A)); }
  } two;
  ASSERT_FALSE(zjson::Unmarshal(R"({"A":"big","a":"small"})", two));
  EXPECT_EQ(two.a, "small");
  EXPECT_EQ(two.A, "big");
  // A key met again, in another case and out of order, wins over the first.
  Rec again;
  ASSERT_FALSE(zjson::Unmarshal(R"({"s":"first","i":1,"u":2,"S":"last"})", again));
  EXPECT_EQ(again.S, "last");
  EXPECT_EQ(again.U, 2u);

  // Invalid UTF-8 in a string is replaced, not refused.
  Rec u;
  ASSERT_FALSE(zjson::Unmarshal("{\"s\":\"a\xff\"}", u));
  EXPECT_EQ(u.S, "a\xef\xbf\xbd");

  const char* bad[] = {R"({"s":1})", R"({"i":"1"})", R"({"u":-1})", R"({"b":"true"})", R"({"l":{}})",
                       R"({"data":"***"})", R"({"t":"yesterday"})", R"({"q":3})", R"({"s":"x"} trailing)", "",
                       R"({"u":4294967296})"};
  for (const char* b : bad) {
    Rec x;
    EXPECT_TRUE(zjson::Unmarshal(b, x)) << b;
  }
}

TEST(Zjson, Times) {
  struct Case {
    zjson::Time t;
    const char* text;
  };
  const Case cases[] = {
      {zjson::Time::Unix(0), "1970-01-01T00:00:00Z"},
      {zjson::Time::Unix(1700000000, 120000000), "2023-11-14T22:13:20.12Z"},
      {zjson::Time::Unix(-1, 999999999), "1969-12-31T23:59:59.999999999Z"},
      {zjson::Time{1700000000, 5, 3600}, "2023-11-14T23:13:20.000000005+01:00"},
      {zjson::Time{1700000000, 0, -19800}, "2023-11-14T16:43:20-05:30"},
      {zjson::Time{}, "0001-01-01T00:00:00Z"},
      {zjson::Time::Unix(-62167219200LL), "0000-01-01T00:00:00Z"},
      {zjson::Time::Unix(253402300799LL, 100), "9999-12-31T23:59:59.0000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.RFC3339Nano(), c.text);
    auto back = zjson::Time::Parse(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  // Years without a JSON form still have a text (for logs).
  EXPECT_EQ(zjson::Time::Unix(253402300800LL).RFC3339Nano(), "10000-01-01T00:00:00Z");
  EXPECT_EQ(zjson::Time::Unix(-62198755200LL).RFC3339Nano(), "-001-01-01T00:00:00Z");
  EXPECT_FALSE(zjson::Time::Parse("2023-13-01T00:00:00Z"));
  EXPECT_FALSE(zjson::Time::Parse("2023-01-01 00:00:00Z"));
}

TEST(Zjson, Base64) {
  const char* texts[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  for (const char* t : texts) {
    auto enc = zjson::Base64Encode(t);
    auto dec = zjson::Base64Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, t);
  }
  EXPECT_EQ(zjson::Base64Encode("foobar"), "Zm9vYmFy");
  for (const char* bad : {"Zg", "Zg=", "Zm9=v", "Zh==", "@@@@"}) EXPECT_FALSE(zjson::Base64Decode(bad)) << bad;
}

// Every length into fresh strings and into strings that already hold text
// (short and long, with room to spare or none): the result has exactly the
// right length and content, whatever the string held before.
TEST(Zjson, Base64IntoStringsOfAnyState) {
  const std::string holders[] = {"", "{\"a\":", std::string(100, 'x')};
  for (std::size_t n = 0; n <= 120; ++n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 37 + n);
    const std::string enc = zjson::Base64Encode(bytes);
    ASSERT_EQ(enc.size(), (n + 2) / 3 * 4) << n;
    for (const auto& held : holders) {
      for (bool spare : {false, true}) {
        std::string out = held;
        if (spare) out.reserve(held.size() + 4 * n + 64);
        else out.shrink_to_fit();
        zjson::AppendBase64(out, bytes);
        EXPECT_EQ(out, held + "\"" + enc + "\"") << n;

        std::string dec = held;
        if (spare) dec.reserve(held.size() + 4 * n + 64);
        else dec.shrink_to_fit();
        ASSERT_TRUE(zjson::Base64DecodeInto(enc, dec)) << n;
        EXPECT_EQ(dec, bytes) << n << " bytes decoded into a string of " << held.size();
      }
    }
  }
}

}  // namespace
