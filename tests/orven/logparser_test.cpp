// The warmer's log side: patterns, hash, the old-log parse and the follower
// of a growing new log (split writes, rotation, truncation, a full queue).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/orven/logparser/logparser.h"
#include "tests/orven/util.h"

namespace fs = std::filesystem;
using logparser::LogParser;
using namespace orventest;

TEST(LogParserHash, KnownValues) {
  struct {
    std::string in;
    std::uint64_t want;
  } cases[] = {{"", 0xcbf29ce484222325ULL}, {"a", 0xaf63dc4c8601ec8cULL}, {"foobar", 0x85944171f73967e8ULL}};
  for (const auto& c : cases) EXPECT_EQ(logparser::HashFilePath(c.in), c.want) << c.in;
}

TEST(LogParserPatterns, Table) {
  const auto& oldRe = logparser::OldLogPattern();
  const auto& newRe = logparser::NewLogPattern();
  struct Case {
    const char* name;
    const re2::RE2* re;
    std::string line;
    std::string want;  // empty: no match
  } cases[] = {
      {"old three slashes", &oldRe, "2024/01/02 03:04:05 getFileAsync: Read file:///data/a.txt in 1 chunks from 0 same_host false",
       "/data/a.txt"},
      {"old one slash", &oldRe, "getFileAsync: Read file:/data/a.txt in 1 chunks from 0 same_host false", ""},
      {"old two slashes", &oldRe, "getFileAsync: Read file://data/a.txt in 1 chunks", ""},
      {"old four slashes keep the last", &oldRe, "getFileAsync: Read file:////data/a in 1", "/data/a"},
      {"old root of another export", &oldRe, "getFileAsync: Read file:/srv//data/a in 1 chunks", ""},
      {"old anywhere in the line", &oldRe, "[x] junk getFileAsync: Read file:///p", "/p"},
      {"old first match", &oldRe, "getFileAsync: Read file:///one getFileAsync: Read file:///two", "/one"},
      {"old path ends at a carriage return", &oldRe, "getFileAsync: Read file:///p/q\r", "/p/q"},
      {"old bytes that are not UTF-8", &oldRe, "getFileAsync: Read file:///d/\xe9t\xe9 in 1", "/d/\xe9t\xe9"},
      {"old UTF-8", &oldRe, "getFileAsync: Read file:///d/\xc3\xa9t\xc3\xa9 in 1", "/d/\xc3\xa9t\xc3\xa9"},
      {"old bare slash is no path", &oldRe, "getFileAsync: Read file:/// in 1", ""},
      {"old wrong text", &oldRe, "getFileAsync: Wrote file:///data/a", ""},
      {"new", &newRe, "2024/01/02 03:04:05 Calling OnpremRpc.Getfile: ///data/a.txt offset 0\n", "/data/a.txt"},
      {"new no blank", &newRe, "Calling OnpremRpc.Getfile:///data/a offset 0", "/data/a"},
      {"new tab and blanks", &newRe, "Calling OnpremRpc.Getfile: \t ///data/a offset 0", "/data/a"},
      {"new one slash", &newRe, "Calling OnpremRpc.Getfile: /data/a offset 0", ""},
      {"new other service", &newRe, "Calling OnpremRpcX.Getfile: ///data/a offset 0", ""},
      {"new dot is literal", &newRe, "Calling OnpremRpcxGetfile: ///data/a offset 0", ""},
      {"new another root", &newRe, "Calling OnpremRpc.Getfile: /export//data/a offset 0", ""},
  };
  for (const auto& c : cases) {
    auto got = logparser::FindFilePath(c.line, *c.re);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), "no filepath found in line") << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(LogParserOldLog, Parse) {
  TempDir d("orven-old-");
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> order;
    std::string error;
    std::string echo;
  } cases[] = {
      {"first appearance, each once",
       "x getFileAsync: Read file:///a in 1\nx getFileAsync: Read file:///b in 1\n"
       "x getFileAsync: Read file:///a in 1\nother line\nx getFileAsync: Read file:///c in 1\n"
       "x getFileAsync: Read file:///a in 1\n",
       {"/a", "/b", "/c"},
       "",
       ""},
      {"carriage returns dropped, last line without line end",
       "getFileAsync: Read file:///a\r\n\r\ngetFileAsync: Read file:///b",
       {"/a", "/b"},
       "",
       "getFileAsync: Read file:///a\n\ngetFileAsync: Read file:///b\n"},
      {"empty", "", {}, "", ""},
      {"longest line", "getFileAsync: Read file:///" + std::string(65536 - 28 - 1, 'x') + "\ngetFileAsync: Read file:///z\n",
       {"/" + std::string(65536 - 28 - 1, 'x'), "/z"},
       "",
       ""},
      {"line too long", "getFileAsync: Read file:///a\n" + std::string(65536, 'x') + "\ngetFileAsync: Read file:///b\n",
       {},
       "error reading old log file: line 2 is longer than 65536 bytes",
       ""},
      {"last line too long", std::string(65536, 'x'), {}, "error reading old log file: line 1 is longer than 65536 bytes",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = d.path() + "/old.log";
    WriteFile(path, c.text);
    LogParser p(path, d.path() + "/new.log", 10);
    std::string echoed;
    p.SetEcho([&](std::string_view s) { echoed += s; });
    auto err = p.ParseOldLog();
    EXPECT_EQ(err.text(), c.error);
    std::vector<std::string> order;
    for (auto h : p.OldFilePathSequence) order.push_back(p.OldFilePaths.at(h).path);
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(p.OldFilePaths.size(), c.order.size());
    if (!c.echo.empty()) {
      EXPECT_EQ(echoed, c.echo);
    }
  }

  LogParser missing(d.path() + "/nothere", d.path() + "/new.log", 10);
  EXPECT_EQ(missing.ParseOldLog().text(),
            "failed to open old log file: open " + d.path() + "/nothere: no such file or directory");

  // A NUL byte in the path (config.json may hold "\u0000") names no file,
  // though the text before it does.
  WriteFile(d.path() + "/old.log", "getFileAsync: Read file:///a\n");
  std::string cut = d.path() + "/old.log" + std::string(1, '\0') + "x";
  LogParser nul(cut, d.path() + "/new.log", 10);
  nul.SetEcho([](std::string_view) {});
  EXPECT_EQ(nul.ParseOldLog().text(), "failed to open old log file: open " + cut + ": invalid argument");
  EXPECT_TRUE(nul.OldFilePathSequence.empty());
}

namespace {

// A parser following d/new.log, its echo collected.
struct Followed {
  explicit Followed(const TempDir& d, std::size_t capacity = logparser::kQueueCapacity)
      : log(d.path() + "/new.log"), p(d.path() + "/old.log", log, 10, capacity) {
    p.SetEcho([this](std::string_view s) {
      std::lock_guard lk(mu);
      echoed += s;
    });
  }
  std::string Echoed() {
    std::lock_guard lk(mu);
    return echoed;
  }
  // The next queued path, waiting at most 10 s.
  std::string Next() {
    auto v = p.NewFilePathChan->RecvFor(std::chrono::seconds(10));
    return v ? *v : "<none>";
  }
  bool Empty() { return p.NewFilePathChan->Size() == 0; }

  std::string log;
  LogParser p;
  std::mutex mu;
  std::string echoed;
};

std::string Line(const std::string& path) {
  return "2024/05/06 07:08:09 Calling OnpremRpc.Getfile: //" + path + " offset 0\n";
}

}  // namespace

TEST(LogParserFollower, QueuesNewLinesOnce) {
  TempDir d("orven-follow-");
  Followed f(d);
  AppendFile(f.log, Line("/before"));
  const int fds = OpenFds();
  ASSERT_FALSE(f.p.StartMonitoring());
  {
    std::unique_lock lk(f.p.PredictedFilePathsMutex);
    f.p.PredictedFilePaths.insert(logparser::HashFilePath("/opened"));
  }
  AppendFile(f.log, Line("/a") + "unrelated\n" + Line("/opened") + Line("/a") + Line("/b"));
  EXPECT_EQ(f.Next(), "/a");
  EXPECT_EQ(f.Next(), "/b");
  // A sentinel shows every earlier line was handled: nothing else queued.
  AppendFile(f.log, Line("/sentinel"));
  EXPECT_EQ(f.Next(), "/sentinel");
  EXPECT_TRUE(f.Empty());
  f.p.Close();
  EXPECT_EQ(OpenFds(), fds);  // the followed file, the watcher and the stop signal
  std::string a = Line("/a");
  EXPECT_EQ(f.Echoed().find("/before"), std::string::npos);
  EXPECT_NE(f.Echoed().find(a + "\n" + "unrelated\n\n" + Line("/opened") + "\n"), std::string::npos);
  EXPECT_TRUE(f.p.NewFilePathChan->Closed());
}

// A line written in two pieces is examined once, whole, once its end comes.
TEST(LogParserFollower, LineInTwoWrites) {
  TempDir d("orven-split-");
  Followed f(d);
  WriteFile(f.log, "");
  ASSERT_FALSE(f.p.StartMonitoring());
  std::string line = Line("/data/split.bin");
  std::size_t cut = line.find("split") + 2;
  AppendFile(f.log, line.substr(0, cut));
  ASSERT_TRUE(WaitFor([&] { return f.p.Consumed() == cut; }));
  AppendFile(f.log, line.substr(cut));
  EXPECT_EQ(f.Next(), "/data/split.bin");
  AppendFile(f.log, Line("/sentinel"));
  EXPECT_EQ(f.Next(), "/sentinel");
  f.p.Close();
  EXPECT_EQ(f.Echoed(), line + "\n" + Line("/sentinel") + "\n" + "All monitoring tasks finished.\n");
}

TEST(LogParserFollower, RotationAndTruncation) {
  TempDir d("orven-rotate-");
  Followed f(d);
  WriteFile(f.log, "old content\n");
  ASSERT_FALSE(f.p.StartMonitoring());
  AppendFile(f.log, Line("/one") + Line("/two"));
  EXPECT_EQ(f.Next(), "/one");
  EXPECT_EQ(f.Next(), "/two");

  // Rotated: the old file moves away; its last lines still count, then the
  // new file under the name is read from its start.
  AppendFile(f.log, Line("/three"));
  fs::rename(f.log, f.log + ".1");
  AppendFile(f.log + ".1", Line("/four"));
  EXPECT_EQ(f.Next(), "/three");
  EXPECT_EQ(f.Next(), "/four");
  WriteFile(f.log, Line("/five"));
  EXPECT_EQ(f.Next(), "/five");
  AppendFile(f.log, Line("/six"));
  EXPECT_EQ(f.Next(), "/six");

  // Deleted and created again.
  fs::remove(f.log);
  WriteFile(f.log, Line("/seven"));
  EXPECT_EQ(f.Next(), "/seven");

  // Truncated in place (a shorter text than what was read) and written again.
  ASSERT_EQ(::truncate(f.log.c_str(), 0), 0);
  AppendFile(f.log, Line("/8"));
  EXPECT_EQ(f.Next(), "/8");
  AppendFile(f.log, Line("/sentinel"));
  EXPECT_EQ(f.Next(), "/sentinel");
  EXPECT_TRUE(f.Empty());
  f.p.Close();
}

// An overlong line is dropped without holding its bytes; the next line counts.
TEST(LogParserFollower, OverlongLineSkipped) {
  TempDir d("orven-long-");
  Followed f(d);
  WriteFile(f.log, "");
  ASSERT_FALSE(f.p.StartMonitoring());
  AppendFile(f.log, "Calling OnpremRpc.Getfile: ///" + std::string(200000, 'x') + " offset 0\n" + Line("/after"));
  EXPECT_EQ(f.Next(), "/after");
  EXPECT_TRUE(f.Empty());
  f.p.Close();
  EXPECT_NE(f.Echoed().find("Skipping a new log line longer than 65536 bytes\n"), std::string::npos);
}

// A full queue holds the follower back without losing a path, and Close
// still ends a follower that waits for room.
TEST(LogParserFollower, FullQueue) {
  TempDir d("orven-full-");
  Followed f(d, 2);
  WriteFile(f.log, "");
  ASSERT_FALSE(f.p.StartMonitoring());
  AppendFile(f.log, Line("/1") + Line("/2") + Line("/3") + Line("/4"));
  ASSERT_TRUE(WaitFor([&] { return f.p.NewFilePathChan->Size() == 2; }));
  EXPECT_EQ(f.Next(), "/1");
  EXPECT_EQ(f.Next(), "/2");
  EXPECT_EQ(f.Next(), "/3");
  EXPECT_EQ(f.Next(), "/4");
  AppendFile(f.log, Line("/5") + Line("/6") + Line("/7"));
  ASSERT_TRUE(WaitFor([&] { return f.p.NewFilePathChan->Size() == 2; }));
  f.p.Close();  // the follower waits for room for /7
  EXPECT_NE(f.Echoed().find("All monitoring tasks finished.\n"), std::string::npos);
}

TEST(LogParserFollower, StartFailures) {
  TempDir d("orven-start-");
  const int fds = OpenFds();
  LogParser missing(d.path() + "/old", d.path() + "/none.log", 10);
  EXPECT_EQ(missing.StartMonitoring().text(), "failed to add new log file to watcher: no such file or directory");

  ASSERT_EQ(::mkfifo((d.path() + "/fifo").c_str(), 0644), 0);
  LogParser fifo(d.path() + "/old", d.path() + "/fifo", 10);
  EXPECT_EQ(fifo.StartMonitoring().text(), "new log file " + d.path() + "/fifo is not a regular file");
  fifo.Close();
  EXPECT_TRUE(fifo.NewFilePathChan->Closed());

  WriteFile(d.path() + "/new.log", "");
  LogParser nul(d.path() + "/old", d.path() + "/new.log" + std::string(1, '\0') + "x", 10);
  EXPECT_EQ(nul.StartMonitoring().text(), "failed to add new log file to watcher: invalid argument");
  EXPECT_EQ(OpenFds(), fds);
}
