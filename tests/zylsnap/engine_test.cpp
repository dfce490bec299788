// The tree copier's pieces in process: command line, operand kinds,
// filters, and the path checks that keep listed names below the target.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/zylsnap/cli.h"
#include "pkg/zylsnap/engine.h"
#include "pkg/zylsnap/paths.h"
#include "tests/support/tls.h"

namespace fs = std::filesystem;
using namespace zylsnap;

namespace {

std::vector<std::string> V(std::initializer_list<std::string> l) {
  std::vector<std::string> v{"zylsnap"};
  v.insert(v.end(), l);
  return v;
}

}  // namespace

TEST(CommandLine, AcceptsAndRefuses) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    Parsed::Kind kind;
    std::string error;
  } cases[] = {
      {"the client's form with filter pieces",
       V({"--R", "--fe", ".c", "--fe=.h", "-r", "1", "-f", "log", "-w", "16", "--url", "127.0.0.1", "--port", "9090",
          "--pair", "p", "-q", "download:/c/a-b/cache_dir:sub", "download:/out:sub"}),
       Parsed::Ok, ""},
      {"ignoremissing", V({"-f", "ignoremissing", "a:/x", "a:/y"}), Parsed::Ok, ""},
      {"on-fail in another case", V({"--on-fail", "Log"}), Parsed::Usage, "--on-fail must be one of \"fatal, log\""},
      {"no workers", V({"-w", "0", "a:/x", "a:/y"}), Parsed::Usage, "--workers must be at least 1"},
      {"workers not a number", V({"-w", "many"}), Parsed::Usage, "error processing --workers: invalid value \"many\""},
      {"negative workers", V({"--workers=-1"}), Parsed::Usage, "error processing --workers: invalid value \"-1\""},
      {"unknown option", V({"--username", "u"}), Parsed::Usage, "unknown argument --username"},
      {"one dash R is no option", V({"-R"}), Parsed::Usage, "unknown argument -R"},
      {"missing value", V({"--url"}), Parsed::Usage, "missing value for --url"},
      {"three operands", V({"a:/x", "a:/y", "a:/z"}), Parsed::Usage, "too many positional arguments at 'a:/z'"},
      {"operands after --", V({"--", "-w", "a:/y"}), Parsed::Ok, ""},
      {"flag with a value", V({"--R=1"}), Parsed::Usage, "--R does not take a value"},
      {"help", V({"a:/x", "-h"}), Parsed::Help, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseCommandLine(c.argv);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.error, c.error);
  }
  auto p = ParseCommandLine(cases[0].argv);
  EXPECT_TRUE(p.opt.recurse);
  EXPECT_TRUE(p.opt.quiet);
  EXPECT_EQ(p.opt.fe, (std::vector<std::string>{".c", ".h"}));
  EXPECT_EQ(p.opt.workers, 16u);
  EXPECT_EQ(p.opt.retry, 1u);
  EXPECT_EQ(p.onFail, FailAction::Log);
  EXPECT_EQ(p.opt.pair, "p");
  EXPECT_EQ(p.opt.source, "download:/c/a-b/cache_dir:sub");
  EXPECT_EQ(p.opt.target, "download:/out:sub");
  auto dd = ParseCommandLine(V({"--", "-w", "a:/y"}));
  EXPECT_EQ(dd.opt.source, "-w");
  EXPECT_EQ(dd.opt.workers, 16u);
  EXPECT_EQ(ParseCommandLine(V({"-f", "ignoremissing"})).onFail, FailAction::IgnoreMissing);
  EXPECT_EQ(ParseCommandLine(V({"--ft=-5"})).opt.ft, -5);
  EXPECT_NE(HelpText().find("display this help and exit"), std::string::npos);
}

TEST(CommandLine, OperandKinds) {
  struct Case {
    std::string operand;
    bool ok;
    ConnType type;
    std::string error;
  } cases[] = {
      {"download:/c:/d", true, ConnType::Download, ""},
      {"DOWNLOAD:/c:/d", true, ConnType::Download, ""},
      {"dirlist:/x", true, ConnType::Dirlist, ""},
      {"prefetch:h:/e:/m", true, ConnType::Dirlist, ""},
      {"/plain/path", true, ConnType::Dirlist, ""},
      {"", true, ConnType::Dirlist, ""},
      {":/x", false, ConnType::Dirlist, "parse \":/x\": missing protocol scheme"},
      {"1a:/x", false, ConnType::Dirlist, "parse \"1a:/x\": first path segment in URL cannot contain colon"},
      {"dirlist:/a\tb", false, ConnType::Dirlist, "parse \"dirlist:/a\tb\": net/url: invalid control character in URL"},
      {"dirlist:/a%zz", false, ConnType::Dirlist, "parse \"dirlist:/a%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operand);
    auto r = ClassifyOperand(c.operand);
    ASSERT_EQ(r.conn.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.conn->type, c.type);
      EXPECT_EQ(r.conn->path, c.operand);
    } else {
      EXPECT_EQ(r.error, c.error);
    }
  }
}

TEST(Filters, StepsInOrder) {
  auto obj = [](std::string dir, std::int64_t mtime = 1000) {
    Dirobj o;
    o.Dir = std::move(dir);
    o.Mtime = zjson::Time::Unix(mtime, 999999999);
    return o;
  };
  struct Case {
    std::string name;
    Options opt;
    Dirobj o;
    bool skip;
  } cases[] = {
      {"no filter", {}, obj("/a/b.c"), false},
      {"extension listed", {.fe = {".c", ".h"}}, obj("/a/b.c"), false},
      {"extension not listed", {.fe = {".h"}}, obj("/a/b.c"), true},
      {"dot only in a directory name", {.fe = {".d"}}, obj("/a.d/b"), true},
      {"extension without its dot never matches", {.fe = {"c"}}, obj("/a/b.c"), true},
      {"prefix", {.fp = {"src"}}, obj("/src/x"), false},
      {"prefix needs the leading slash", {.fp = {"src"}}, obj("src/x"), true},
      {"excluded extension", {.fre = {".o"}}, obj("/x.o"), true},
      {"excluded prefix", {.frp = {"build"}}, obj("/build/x"), true},
      {"modified after: older", {.ft = 1001}, obj("/x", 1000), true},
      {"modified after: same second", {.ft = 1000}, obj("/x", 1000), false},
      {"modified after off when negative", {.ft = -1}, obj("/x", 1000), false},
      {"modified before: newer", {.frt = 999}, obj("/x", 1000), true},
      {"modified before: same second", {.frt = 1000}, obj("/x", 1000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FilterSkips(c.opt, c.o), c.skip);
  }
  EXPECT_EQ(Extension("/a/b"), "");
  EXPECT_EQ(Extension("/a/b.tar.gz"), ".gz");
}

TEST(Paths, LexicalChecks) {
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanPath("../a/.."), "..");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(JoinPath({"/c", "/data", "sub", "/x"}), "/c/data/sub/x");
  struct Case {
    std::string root, path;
    bool within;
  } cases[] = {
      {"/out", "/out/a", true},        {"/out", "/out", true},     {"/out", "/outside/a", false},
      {"/out", "/a", false},           {"/", "/a", true},          {".", "a/b", true},
      {".", "../a", false},            {".", "..", false},         {".", "/a", false},
      {"rel/out", "rel/out/a", true},  {"rel/out", "rel/a", false}, {"../o", "../o/a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.path);
    EXPECT_EQ(Within(c.root, c.path), c.within);
  }
  for (std::string n : {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("a\0b", 3)}) EXPECT_FALSE(IsPathElement(n)) << n;
  for (std::string n : {std::string("a"), std::string("..a"), std::string("..."), std::string(".x")}) EXPECT_TRUE(IsPathElement(n)) << n;
}

TEST(Paths, OpenDirBelowNeverFollowsALink) {
  std::string dir = testsupport::MakeTempDir("zylsnap-paths-");
  fs::create_directories(dir + "/root");
  fs::create_directories(dir + "/elsewhere");
  fs::create_directory_symlink(dir + "/elsewhere", dir + "/root/planted");
  int root = ::open((dir + "/root").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(root, 0);
  auto made = OpenDirBelow(root, {"a", "b"}, true);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  ::close(*made);
  EXPECT_TRUE(fs::is_directory(dir + "/root/a/b"));
  auto refused = OpenDirBelow(root, {"planted", "c"}, true);
  EXPECT_FALSE(refused.has_value());
  EXPECT_FALSE(fs::exists(dir + "/elsewhere/c"));
  auto missing = OpenDirBelow(root, {"none"}, false);
  EXPECT_FALSE(missing.has_value());
  EXPECT_FALSE(fs::exists(dir + "/root/none"));
  ::close(root);
  fs::remove_all(dir);
}
