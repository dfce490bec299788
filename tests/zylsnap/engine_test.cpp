// The tree copier's pieces in process: command line, operand kinds,
// filters, and the path checks that keep listed names below the target.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <thread>

#include "pkg/zylsnap/cli.h"
#include "pkg/zylsnap/engine.h"
#include "pkg/zylsnap/paths.h"
#include "pkg/zylsnap/workqueue.h"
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

// The work queue is bounded in objects whatever the slices: a slice larger
// than the room left waits for the workers piece by piece, nothing is lost
// or reordered, and a worker takes at most its share at once.
TEST(WorkQueue, SlicesStayWithinTheBound) {
  struct Case {
    std::size_t capacity, slice, share;
  };
  for (const auto& c : std::vector<Case>{{4, 1, 4}, {4, 10, 4}, {4, 10, 1}, {32, 256, 4}, {1, 7, 3}}) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " slice " << c.slice << " share " << c.share);
    WorkQueue<int> q(c.capacity);
    constexpr int kTotal = 1000;
    std::thread lister([&] {
      std::vector<int> slice;
      for (int i = 0; i < kTotal; ++i) {
        slice.push_back(i);
        if (slice.size() == c.slice) {
          EXPECT_TRUE(q.Send(slice));
        }
        EXPECT_LE(q.Size(), c.capacity);
      }
      EXPECT_TRUE(q.Send(slice));
      q.Close();
    });
    std::vector<int> got, batch;
    while (std::size_t n = q.Recv(batch, c.share)) {
      EXPECT_EQ(n, batch.size());
      EXPECT_LE(n, c.share);
      EXPECT_LE(q.Size(), c.capacity);
      got.insert(got.end(), batch.begin(), batch.end());
    }
    lister.join();
    std::vector<int> want(kTotal);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(got, want);
  }
}

// Closing releases a lister blocked on a full queue (its slice is refused)
// and every waiting worker; what was queued before is still handed out.
TEST(WorkQueue, CloseReleasesBothSides) {
  WorkQueue<int> q(2);
  std::vector<int> first{1, 2};
  ASSERT_TRUE(q.Send(first));
  EXPECT_TRUE(first.empty());
  std::atomic<int> sendResult{-1};
  std::thread blocked([&] {
    std::vector<int> more{3, 4, 5};
    sendResult = q.Send(more) ? 1 : 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sendResult.load(), -1);  // still waiting for room
  q.Close();
  blocked.join();
  EXPECT_EQ(sendResult.load(), 0);
  std::vector<int> got, batch;
  while (q.Recv(batch, 8)) got.insert(got.end(), batch.begin(), batch.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  std::vector<int> late{6};
  EXPECT_FALSE(q.Send(late));

  WorkQueue<int> empty(4);
  std::vector<std::thread> workers;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i)
    workers.emplace_back([&] {
      std::vector<int> b;
      EXPECT_EQ(empty.Recv(b, 4), 0u);
      ++ended;
    });
  empty.Close();
  for (auto& t : workers) t.join();
  EXPECT_EQ(ended.load(), 3);
}
