#include "pkg/util/zpath/zpath.h"

#include <gtest/gtest.h>

namespace {

TEST(Zpath, Clean) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/./c/../d/", "/a/b/d"},
      {"a/b/", "a/b"},
      {"./a", "a"},
      {"..", ".."},
      {"../a/..", ".."},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"a/..", "."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"a/./b/../../c", "c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zpath::Clean(c.in), c.out) << '"' << c.in << '"';
    EXPECT_EQ(zpath::Clean(zpath::Clean(c.in)), c.out) << "cleaning twice changes \"" << c.in << '"';
  }
}

TEST(Zpath, JoinAndDir) {
  EXPECT_EQ(zpath::Join({"/c", "/data", "sub", "/x"}), "/c/data/sub/x");
  EXPECT_EQ(zpath::Join({"", "a", "", "b/"}), "a/b");
  EXPECT_EQ(zpath::Join({"root", "..", "..", "x"}), "../x");
  EXPECT_EQ(zpath::Join({"", ""}), "") << "all empty gives empty, not \".\"";
  EXPECT_EQ(zpath::Join({}), "");
  EXPECT_EQ(zpath::Join({"/"}), "/");

  EXPECT_EQ(zpath::Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(zpath::Dir("/a"), "/");
  EXPECT_EQ(zpath::Dir("a"), ".");
  EXPECT_EQ(zpath::Dir("a//b/"), "a/b");
  EXPECT_EQ(zpath::Dir(""), ".");
}

}  // namespace
