#include "pkg/util/zuuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

#include "pkg/util/zjson/json.h"

TEST(UUID, TextFormsAndErrors) {
  const std::string canon = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {canon, true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"{" + canon + "}", true},
      {"urn:uuid:" + canon, true},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", false},
  };
  for (const auto& c : cases) {
    auto u = zuuid::UUID::Parse(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(u->String(), canon) << c.in;
    }
  }
  EXPECT_EQ(zuuid::UUID{}.String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(zuuid::UUID{}.IsZero());
}

TEST(UUID, NewV4IsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = zuuid::UUID::NewV4();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Version(), 4);
    EXPECT_EQ(u->bytes[8] & 0xc0, 0x80);
    seen.insert(u->String());
  }
  EXPECT_EQ(seen.size(), 100u);
}

namespace {
struct WithID {
  zuuid::UUID id;
  static constexpr auto zjson_fields() { return std::make_tuple(zjson::F("id", &WithID::id)); }
};
}  // namespace

TEST(UUID, JsonIsItsText) {
  WithID w;
  EXPECT_EQ(zjson::Marshal(w), R"({"id":"00000000-0000-0000-0000-000000000000"})");
  ASSERT_FALSE(zjson::Unmarshal(R"({"ID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})", w));
  EXPECT_EQ(w.id.String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_TRUE(zjson::Unmarshal(R"({"id":42})", w));
  EXPECT_TRUE(zjson::Unmarshal(R"({"id":"nope"})", w));
  ASSERT_FALSE(zjson::Unmarshal(R"({"id":null})", w));
  EXPECT_EQ(w.id.String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8") << "null leaves it";
}
