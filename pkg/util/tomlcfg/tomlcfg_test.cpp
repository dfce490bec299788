#include "pkg/util/tomlcfg/tomlcfg.h"

#include <gtest/gtest.h>

namespace {

using tomlcfg::Kind;

// Conversions the commands' own tests do not reach: every source type into
// every wanted kind, with the error texts.
TEST(WeakConvert, Table) {
  toml::table t = toml::parse(R"(
    s = "text"
    empty = ""
    hex = "0x1f"
    oct = "017"
    yes = "T"
    big = "9223372036854775808"
    i = 42
    zero = 0
    f = 2.5
    third = 0.1
    b = true
    arr = [1]
    tbl = {}
    when = 1979-05-27
    neg = -2.5
    pinf = inf
    ninf = -inf
    nan = nan
    huge = 1e300
  )");
  struct {
    const char* key;
    Kind kind;
    const char* want;  // null: fails with err
    const char* err;
  } cases[] = {
      {"s", Kind::String, "text", ""},
      {"i", Kind::String, "42", ""},
      {"f", Kind::String, "2.5", ""},
      {"third", Kind::String, "0.1", ""},
      {"b", Kind::String, "1", ""},
      {"arr", Kind::String, nullptr, "'x.arr' expected type 'string', got unconvertible type 'array'"},
      {"when", Kind::String, nullptr, "'x.when' expected type 'string', got unconvertible type 'date-time'"},
      {"empty", Kind::Int, "0", ""},
      {"hex", Kind::Int, "31", ""},
      {"oct", Kind::Int, "15", ""},
      {"f", Kind::Int, "2", ""},
      {"neg", Kind::Int, "-2", ""},
      // Floats an int64 cannot hold: the lowest int64, never undefined behaviour.
      {"pinf", Kind::Int, "-9223372036854775808", ""},
      {"ninf", Kind::Int, "-9223372036854775808", ""},
      {"nan", Kind::Int, "-9223372036854775808", ""},
      {"huge", Kind::Int, "-9223372036854775808", ""},
      {"b", Kind::Int, "1", ""},
      {"big", Kind::Int, nullptr,
       "cannot parse 'x.big' as int: strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"tbl", Kind::Int, nullptr, "'x.tbl' expected type 'int', got unconvertible type 'table'"},
      {"yes", Kind::Bool, "true", ""},
      {"empty", Kind::Bool, "false", ""},
      {"zero", Kind::Bool, "false", ""},
      {"f", Kind::Bool, "true", ""},
      {"s", Kind::Bool, nullptr,
       "cannot parse 'x.s' as bool: strconv.ParseBool: parsing \"text\": invalid syntax"},
      {"arr", Kind::Bool, nullptr, "'x.arr' expected type 'bool', got unconvertible type 'array'"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    std::string err;
    auto got = tomlcfg::WeakConvert(*t.get(k.key), k.kind, std::string("x.") + k.key, err);
    if (k.want) {
      ASSERT_TRUE(got.has_value()) << err;
      EXPECT_EQ(*got, k.want);
    } else {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(err, k.err);
    }
  }
}

TEST(Normalise, SectionsAndKeysInLowerCase) {
  toml::table t = toml::parse("top = 1\n[SeRvEr]\nPORT = 1\n[server.Sub]\nx = 2\n");
  auto fv = tomlcfg::Normalise(t);
  ASSERT_NE(tomlcfg::Lookup(fv, "server", "port"), nullptr);
  EXPECT_EQ(tomlcfg::Lookup(fv, "server", "port")->value<std::int64_t>(), 1);
  ASSERT_NE(tomlcfg::Lookup(fv, "server", "sub"), nullptr);  // a nested table is a value of its section
  EXPECT_TRUE(tomlcfg::Lookup(fv, "server", "sub")->is_table());
  EXPECT_EQ(tomlcfg::Lookup(fv, "server", "PORT"), nullptr);  // lookups are by lower-case names
  EXPECT_EQ(tomlcfg::Lookup(fv, "", "top"), nullptr);         // top-level values belong to no section
  EXPECT_EQ(tomlcfg::Lookup(fv, "client", "port"), nullptr);
}

TEST(DecodeErrors, Report) {
  EXPECT_EQ(tomlcfg::DecodeErrors({}), "");
  EXPECT_EQ(tomlcfg::DecodeErrors({"a", "b"}), "couldn't read config: 2 error(s) decoding:\n\n* a\n* b");
}

}  // namespace
