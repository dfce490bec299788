#include "pkg/util/envstore/envstore.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

TEST(EnvStore, CopiesAtStartAndNeverTouchesTheCEnvironment) {
  ::setenv("ZYL_ENVSTORE_T1", "before", 1);  // single-threaded here: fine
  envstore::Init();
  ::setenv("ZYL_ENVSTORE_T2", "late", 1);
  EXPECT_EQ(envstore::Get("ZYL_ENVSTORE_T1"), "before");
  EXPECT_FALSE(envstore::Lookup("ZYL_ENVSTORE_T2").has_value()) << "copied once, later setenv is not seen";

  ASSERT_TRUE(envstore::Set("ZYL_ENVSTORE_T1", "after"));
  EXPECT_EQ(envstore::Get("ZYL_ENVSTORE_T1"), "after");
  EXPECT_STREQ(::getenv("ZYL_ENVSTORE_T1"), "before");

  envstore::Unset("ZYL_ENVSTORE_T1");
  EXPECT_FALSE(envstore::Lookup("ZYL_ENVSTORE_T1").has_value());
  EXPECT_EQ(envstore::Get("ZYL_ENVSTORE_T1"), "");
}

TEST(EnvStore, RefusesBadNamesAndKeepsEmptyValues) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"", false}, {"A=B", false}, {"ZYL_ENVSTORE_EMPTY", true}};
  for (const auto& c : cases) EXPECT_EQ(envstore::Set(c.name, ""), c.ok) << c.name;
  auto v = envstore::Lookup("ZYL_ENVSTORE_EMPTY");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "");
  bool listed = false;
  for (const auto& kv : envstore::Environ()) listed |= kv == "ZYL_ENVSTORE_EMPTY=";
  EXPECT_TRUE(listed);
}

TEST(EnvStore, LookupInTakesTheLastEntry) {
  std::vector<std::string> env = {"A=1", "AB=2", "A=3", "B"};
  EXPECT_EQ(envstore::LookupIn(env, "A").value_or("-"), "3");
  EXPECT_EQ(envstore::LookupIn(env, "AB").value_or("-"), "2");
  EXPECT_FALSE(envstore::LookupIn(env, "B").has_value());
}

TEST(EnvStore, ConcurrentReadsAndWrites) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([i] {
      for (int j = 0; j < 500; ++j) {
        envstore::Set("ZYL_ENVSTORE_C" + std::to_string(i), std::to_string(j));
        (void)envstore::Environ();
        (void)envstore::Get("PATH");
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(envstore::Get("ZYL_ENVSTORE_C3"), "499");
}
