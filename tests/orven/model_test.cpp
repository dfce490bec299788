// The warmer's model and prediction loop: the window, hits and misses, and
// the safe opening of predicted files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "cmd/orven/loop.h"
#include "pkg/orven/cache/cache.h"
#include "pkg/orven/logparser/logparser.h"
#include "tests/orven/util.h"

using namespace orventest;

namespace {

// A parser whose old order is the given paths.
std::unique_ptr<logparser::LogParser> ParserOf(const TempDir& d, const std::vector<std::string>& order,
                                               std::int64_t cacheSize = 10) {
  std::string text;
  for (const auto& p : order) text += "2024/01/01 00:00:00 getFileAsync: Read file://" + p + " in 1 chunks from 0 same_host false\n";
  WriteFile(d.path() + "/old.log", text);
  auto p = std::make_unique<logparser::LogParser>(d.path() + "/old.log", d.path() + "/new.log", cacheSize);
  p->SetEcho([](std::string_view) {});
  EXPECT_FALSE(p->ParseOldLog());
  return p;
}

}  // namespace

TEST(OrvenModel, WindowAndHits) {
  TempDir d("orven-model-");
  auto parser = ParserOf(d, {"/a", "/b", "/c", "/d", "/e", "/f", "/g"});
  using Paths = std::vector<std::string>;
  struct Step {
    std::string read;  // UpdateCache, then CheckAndUpdate with n
    Paths want;        // the prediction
  };
  struct Case {
    const char* name;
    std::int64_t n;
    std::vector<Step> steps;
    Paths window;  // after the steps (ResetCache on a known miss, ClearCache on an unknown read or a hit)
  } cases[] = {
      {"hit opens the next two", 2, {{"/a", {}}, {"/c", {"/d", "/e"}}}, {}},
      {"zero opens the rest", 0, {{"/a", {}}, {"/c", {"/d", "/e", "/f", "/g"}}}, {}},
      {"negative opens nothing", -1, {{"/a", {}}, {"/c", {}}}, {"/d", "/e", "/f", "/g"}},
      {"unknown read empties the window", 2, {{"/a", {}}, {"/zzz", {}}, {"/c", {}}}, {"/d", "/e", "/f", "/g"}},
      {"hit on the last opens nothing", 0, {{"/c", {}}, {"/g", {}}}, {}},
      {"more than remain", 100, {{"/d", {}}, {"/e", {"/f", "/g"}}}, {}},
      {"first read is a miss", 2, {{"/b", {}}}, {"/c", "/d", "/e", "/f", "/g"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache::Cache m(*parser);
    for (const auto& s : c.steps) {
      bool known = parser->OldFilePaths.contains(logparser::HashFilePath(s.read));
      if (known) m.UpdateCache(s.read);
      auto got = m.CheckAndUpdate(s.read, c.n);
      EXPECT_EQ(got, s.want) << s.read;
      if (!got.empty()) m.ClearCache();
      else if (known) m.ResetCache(s.read);
      else m.ClearCache();
    }
    Paths window;
    for (const char* p : {"/a", "/b", "/c", "/d", "/e", "/f", "/g"})
      if (m.InWindow(p)) window.push_back(p);
    EXPECT_EQ(window, c.window);
  }
}

// Misses add the same files again and again; the window stays one entry a
// path of the old log.
TEST(OrvenModel, WindowBounded) {
  TempDir d("orven-bound-");
  std::vector<std::string> order;
  for (int i = 0; i < 50; ++i) order.push_back("/f" + std::to_string(i));
  auto parser = ParserOf(d, order);
  cache::Cache m(*parser);
  for (int round = 0; round < 1000; ++round) {
    for (int i = 49; i >= 0; i -= 7) {
      m.UpdateCache(order[static_cast<std::size_t>(i)]);
      m.ResetCache(order[static_cast<std::size_t>(i)]);
    }
  }
  EXPECT_LE(m.WindowSize(), order.size());
}

TEST(OrvenLoop, OpenPredicted) {
  TempDir d("orven-open-");
  WriteFile(d.path() + "/file", "x");
  ASSERT_EQ(::mkfifo((d.path() + "/fifo").c_str(), 0644), 0);
  ::mkdir((d.path() + "/dir").c_str(), 0755);
  ::symlink("file", (d.path() + "/link").c_str());
  const std::string rel = std::filesystem::relative(d.path() + "/file").string();
  ASSERT_TRUE(std::filesystem::exists(rel));
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {d.path() + "/file", ""},
      {d.path() + "/link", ""},
      {d.path() + "/fifo", "open " + d.path() + "/fifo: not a regular file"},  // would block a plain open
      {d.path() + "/dir", "open " + d.path() + "/dir: not a regular file"},
      {"/dev/null", "open /dev/null: not a regular file"},
      {d.path() + "/missing", "open " + d.path() + "/missing: no such file or directory"},
      {d.path() + "/file" + std::string(1, '\0') + "x", "open " + d.path() + "/file" + std::string(1, '\0') + "x: invalid argument"},
      // Names from an uploaded log that are not plain absolute paths: a
      // relative one resolves against wherever the warmer runs, ".." climbs
      // out of any tree the log was about.
      {d.path() + "/dir/../file", "open " + d.path() + "/dir/../file: a \"..\" element"},
      {d.path() + "/..", "open " + d.path() + "/..: a \"..\" element"},
      {rel, "open " + rel + ": not an absolute path"},
      {"", "open : not an absolute path"},
  };
  for (const auto& c : cases) EXPECT_EQ(orven::OpenPredicted(c.path).text(), c.error) << c.path;
  EXPECT_FALSE(std::filesystem::exists(d.path() + "/missing"));
}

// The loop from queued paths to opened files: a hit opens its predictions in
// order (seen as IN_OPEN), a failed open is reported and still marked.
TEST(OrvenLoop, PredictsAndOpens) {
  TempDir d("orven-loop-");
  std::string t = d.path() + "/t";
  ::mkdir(t.c_str(), 0755);
  std::vector<std::string> order;
  for (const char* n : {"a", "b", "c", "d", "e", "f", "g"}) {
    order.push_back(t + "/" + n);
    if (std::string(n) != "e") WriteFile(t + "/" + n, n);
  }
  ASSERT_EQ(::mkfifo((t + "/e").c_str(), 0644), 0);  // an upload naming a FIFO
  auto parser = ParserOf(d, order, 3);
  cache::Cache model(*parser);
  std::mutex mu;
  std::string out;
  orven::Predictor loop(*parser, model, [&](std::string_view s) {
    std::lock_guard lk(mu);
    out += s;
  });

  int in = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, t.c_str(), IN_OPEN), 0);

  std::thread th([&] { loop.Run(); });
  for (const auto& p : {t + "/a", t + "/c", t + "/d"}) parser->NewFilePathChan->Send(p);
  // a: window b..f; c: hit, opens d, e (a FIFO: refused), f; d: already predicted.
  std::vector<std::string> opened;
  alignas(inotify_event) char buf[4096];
  while (opened.size() < 2) {
    pollfd pf{in, POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 20000), 1) << "files opened: " << opened.size();
    ssize_t n = ::read(in, buf, sizeof buf);
    ASSERT_GT(n, 0);
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->len) opened.push_back(ev->name);
    }
  }
  ::close(in);
  loop.Stop();
  th.join();
  EXPECT_EQ(opened, (std::vector<std::string>{"d", "f"}));
  for (const char* n : {"d", "e", "f"})
    EXPECT_TRUE(parser->PredictedFilePaths.contains(logparser::HashFilePath(t + "/" + n))) << n;
  EXPECT_FALSE(parser->PredictedFilePaths.contains(logparser::HashFilePath(t + "/c")));
  EXPECT_NE(out.find("Error opening file: open " + t + "/e: not a regular file\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(0, 4), "3\n3\n");
}

TEST(OrvenLoop, StopWhileWaiting) {
  TempDir d("orven-stop-");
  auto parser = ParserOf(d, {"/a"});
  cache::Cache model(*parser);
  orven::Predictor loop(*parser, model, [](std::string_view) {});
  std::thread th([&] { loop.Run(); });
  loop.Stop();
  th.join();
  EXPECT_TRUE(parser->NewFilePathChan->Closed());
}

TEST(OrvenFormat, Duration) {
  using std::chrono::nanoseconds;
  struct {
    std::int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5µs"},
      {1250000, "1.25ms"},
      {1000000000, "1s"},
      {62500000000, "1m2.5s"},
      {120000000000, "2m0s"},
      {3600000000000, "1h0m0s"},
      {3723000000005, "1h2m3.000000005s"},
      {-1500, "-1.5µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(orven::FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}
