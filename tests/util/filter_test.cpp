// Glob translation, filter lists and filter files.
#include <gtest/gtest.h>

#include <fstream>

#include "pkg/util/zylfltr/filter.h"
#include "tests/support/files.h"
#include "tests/support/tls.h"

namespace {

TEST(Glob, Matching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.o", "dir/sub/x.o", true},  // * crosses "/"
      {"**/x", "a/b/x", true},
      {"*.o", "x.oo", false},
      {"?.c", "a.c", true},
      {"?.c", "ab.c", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"{foo,bar}.txt", "bar.txt", true},
      {"{foo,bar}.txt", "baz.txt", false},
      {"a,b", "a,b", true},  // comma is plain outside braces
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a.b", "axb", false},  // regex characters are plain
      {"", "", true},
      {"", "x", false},
      {"é?", "éü", true},
  };
  for (const auto& c : cases) {
    auto g = zylfltr::Glob::Compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->Match(c.text), c.match) << c.pattern << " vs " << c.text;
  }
  for (const char* bad : {"[abc", "{a,b", "x\\", "[z-a]"}) EXPECT_FALSE(zylfltr::Glob::Compile(bad)) << bad;
}

// Nested "{...}" groups: a thousand levels compile; beyond, a clear error
// instead of a crash (each level was a call, and a line of a filter file
// holding a few hundred thousand '{' ran the stack out).
TEST(Glob, NestingDepth) {
  auto nested = [](std::size_t depth, bool closed) {
    return std::string(depth, '{') + (closed ? "a" + std::string(depth, '}') : "");
  };
  auto ok = zylfltr::Glob::Compile(nested(1000, true));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Match("a"));
  for (bool closed : {true, false}) {
    for (std::size_t depth : {1001uz, 1000000uz}) {
      auto g = zylfltr::Glob::Compile(nested(depth, closed));
      ASSERT_FALSE(g) << depth;
      EXPECT_EQ(g.error().text(), "syntax error in pattern: alternatives nested too deeply");
    }
  }
}

TEST(FilterList, AddRemovePrepare) {
  zylfltr::FilterList f;
  ASSERT_FALSE(f.PrepareFilterList("*.o,*.a"));
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"*.o", "*.a"}));
  EXPECT_EQ(f.Add("*.o").text(), "*.o  already available in filter list\n");
  EXPECT_EQ(f.Remove("nope").text(), "Item not available in filter list\n");
  auto err = f.Add("[x");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("  :  [x  invalid format\n"), std::string::npos);
  EXPECT_EQ(f.Names().size(), 2u);
  // A bad piece empties the list.
  EXPECT_TRUE(f.PrepareFilterList("*.c,{"));
  EXPECT_TRUE(f.Names().empty());
}

std::vector<std::string> LoadFile(const std::string& content, zerr::Error* err = nullptr) {
  testsupport::TempDir dir("zylfltr");
  std::string path = dir + "/filter";
  std::ofstream(path) << content;
  zylfltr::FilterList f;
  auto e = f.AddFile(path);
  if (err) *err = e;
  return f.Names();
}

TEST(FilterList, Files) {
  using V = std::vector<std::string>;
  struct Case {
    const char* content;
    V names;
  };
  const Case cases[] = {
      {"ADD *.o,*.a\n*.tmp\nREMOVE *.a\n", V{"*.o", "*.tmp"}},
      {"  *.tmp\n", V{""}},          // leading blanks: the empty pattern
      {"\n", V{""}},
      {"ADD\n", V{""}},
      {"*.c\na,b\n", V{"*.c", "a,b"}},  // later lines take the word as one pattern
      {"*.c\n*.h", V{"*.c"}},           // a last line without line feed is not used
      {"REMOVE x\n*.c\n", V{"*.c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadFile(c.content), c.names) << c.content;

  zylfltr::FilterList f;
  EXPECT_TRUE(f.AddFile("/nonexistent/filter"));
  EXPECT_TRUE(f.AddFile("/tmp"));  // a directory: fails, does not loop
}

TEST(FilterList, MatchesInOrder) {
  zylfltr::FilterList f;
  ASSERT_FALSE(f.PrepareFilterList("*.o,secret*"));
  EXPECT_TRUE(f.ZylFilter("dir/a.o"));
  EXPECT_TRUE(f.ZylFilter("secret.txt"));
  EXPECT_FALSE(f.ZylFilter("dir/secret.txt"));
}

}  // namespace
