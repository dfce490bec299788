#include "pkg/util/zsecret/zsecret.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Zsecret, EqualOnlyForTheSameBytes) {
  const std::string nul("a\0b", 3), nul2("a\0c", 3);
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"pair-1234", "pair-1234", true},
      {nul, nul, true},
      {"pair-1234", "pair-1235", false},
      {"pair-1234", "pair-123", false},   // a prefix
      {"pair-123", "pair-1234", false},
      {"", "x", false},
      {"x", "", false},
      {"Pair", "pair", false},
      {nul, nul2, false},                 // differs after a NUL
      {nul, "a", false},                  // equal up to a NUL only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zsecret::Equal(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

}  // namespace
