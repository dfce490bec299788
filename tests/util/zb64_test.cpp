// Base64 in every variant this processor runs: the vector variants give the
// plain variant's bytes and verdicts for every length, padding and letter.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pkg/util/zb64/zb64.h"
#include "tests/support/files.h"

namespace {

using zb64::Impl;

std::vector<Impl> Variants() {
  std::vector<Impl> v;
  for (Impl i : {Impl::kScalar, Impl::kSsse3, Impl::kAvx2})
    if (zb64::Supported(i)) v.push_back(i);
  return v;
}

const char* Name(Impl i) {
  switch (i) {
    case Impl::kScalar: return "scalar";
    case Impl::kSsse3: return "ssse3";
    case Impl::kAvx2: return "avx2";
  }
  return "?";
}

std::string Enc(Impl impl, std::string_view bytes) {
  std::string s(zb64::EncodedSize(bytes.size()), '\0');
  zb64::EncodeWith(impl, bytes.data(), bytes.size(), s.data());
  return s;
}

// The decoded bytes, or nullopt when the text is refused. The buffer has
// guard bytes after the room the text needs, which must stay untouched.
std::optional<std::string> Dec(Impl impl, std::string_view text) {
  const std::size_t n = zb64::DecodedSize(text);
  std::string buf(n + 64, '\x5a');
  if (!zb64::DecodeWith(impl, text, buf.data())) return std::nullopt;
  EXPECT_EQ(buf.substr(n), std::string(64, '\x5a')) << Name(impl) << " wrote past the output for " << text.size()
                                                    << " letters";
  buf.resize(n);
  return buf;
}

TEST(Zb64, KnownTexts) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7\x9f"
                   "\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
                   48),
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
  };
  for (Impl impl : Variants()) {
    for (const auto& c : cases) {
      EXPECT_EQ(Enc(impl, c.bytes), c.text) << Name(impl);
      EXPECT_EQ(Dec(impl, c.text), c.bytes) << Name(impl) << " " << c.text;
    }
  }
}

TEST(Zb64, VariantsAgreeOnEveryLength) {
  std::mt19937_64 rng(20261215);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 400; ++n) lengths.push_back(n);
  for (std::size_t n : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1, (std::size_t{1} << 20) + 2, std::size_t{2105408}})
    lengths.push_back(n);
  for (std::size_t n : lengths) {
    const std::string bytes = testsupport::RandomBytes(n, static_cast<unsigned>(rng()));
    const std::string want = Enc(Impl::kScalar, bytes);
    for (Impl impl : Variants()) {
      const std::string text = Enc(impl, bytes);
      ASSERT_EQ(text, want) << Name(impl) << " encoding " << n << " bytes";
      ASSERT_EQ(Dec(impl, text), bytes) << Name(impl) << " decoding " << n << " bytes";
    }
  }
}

TEST(Zb64, EveryLetterAtEveryPositionGetsTheSameVerdict) {
  // Each byte value in turn replaces each letter of a text long enough for
  // every vector step and its tail, padded both ways: all variants refuse
  // the same texts and decode the others alike.
  std::mt19937_64 rng(7);
  for (std::size_t n : {std::size_t{97}, std::size_t{98}, std::size_t{99}}) {
    const std::string good = Enc(Impl::kScalar, testsupport::RandomBytes(n, static_cast<unsigned>(rng())));
    for (std::size_t pos = 0; pos < good.size(); ++pos) {
      for (int b = 0; b < 256; ++b) {
        std::string text = good;
        text[pos] = static_cast<char>(b);
        const auto want = Dec(Impl::kScalar, text);
        for (Impl impl : Variants()) {
          ASSERT_EQ(Dec(impl, text), want) << Name(impl) << " byte " << b << " at " << pos << " of " << text.size();
        }
      }
    }
  }
}

TEST(Zb64, RefusesBadTexts) {
  const std::string body(64, 'A');  // long enough to reach the vector steps
  const std::string bad[] = {
      "Z",    "Zg",   "Zg=",  "Zm9=v", "=Zg=",      "Zg=A",       "Z===",     "====",        "Zh==",
      "Zm9=", "Zm-_", "Zm9v\n", "@@@@", "Zm9 ",     "Zm9\x80",    body + "=", body + "A===", body + "Zm9=",
      body + "Zh==" , "Zm9v" + body.substr(4) + "Z=A=", body + "A=A=" , body.substr(0, 40) + "*" + body.substr(41),
  };
  for (Impl impl : Variants()) {
    for (const auto& t : bad) EXPECT_EQ(Dec(impl, t), std::nullopt) << Name(impl) << " " << t;
  }
}

// The environment override: a known name picks that variant (or the widest
// narrower one this processor runs); a name it does not know is not taken
// for "the widest", which would pass off those figures as another
// variant's, but gives the plain code.
TEST(Zb64, OverrideSetting) {
  const Impl widest = zb64::Supported(Impl::kAvx2)    ? Impl::kAvx2
                      : zb64::Supported(Impl::kSsse3) ? Impl::kSsse3
                                                      : Impl::kScalar;
  const Impl ssse3 = zb64::Supported(Impl::kSsse3) ? Impl::kSsse3 : Impl::kScalar;
  struct Case {
    const char* setting;
    Impl want;
  };
  const Case cases[] = {
      {nullptr, widest},       {"", widest},           {"avx2", widest},         {"ssse3", ssse3},
      {"scalar", Impl::kScalar}, {"plain", Impl::kScalar}, {"SSSE3", Impl::kScalar}, {"avx512", Impl::kScalar},
      {"scalar ", Impl::kScalar},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Name(zb64::ChooseFor(c.setting)), std::string(Name(c.want))) << (c.setting ? c.setting : "(unset)");
  }
}

}  // namespace
