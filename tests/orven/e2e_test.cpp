// The warmer against the real log lines: zyld (data role), zylc (on-prem,
// serving the file system) and a cloud-side client in this process, on
// loopback. The cloud side fetches files as an export with the remote root
// "/" asks for them ("/" + "/" + entry path) and, for the negative rows, as
// one with another root; zylc's log is the old log of that recorded run and
// the client's "Calling" lines make up the new log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "pkg/clib/client.h"
#include "pkg/orven/logparser/logparser.h"
#include "tests/client/harness.h"
#include "tests/support/child.h"
#include "tests/support/net.h"
#include "tests/support/zyld.h"
#include "tests/orven/util.h"
#include "tests/support/tls.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 12;

// The recorded run, made once for the suite.
struct Recorded {
  std::string dir, tree;
  std::string oldLog;                           // zylc's log
  std::vector<std::string> fetched;             // remote paths asked for, in order
  std::map<std::string, std::string> calling;   // remote path -> its first "Calling" line, as logged
};
Recorded* rec = nullptr;

class OrvenRealLogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rec = new Recorded;
    std::string t = fs::temp_directory_path().string() + "/orven-e2e-XXXXXX";
    rec->dir = ::mkdtemp(t.data());
    rec->tree = rec->dir + "/tree";
    const std::string& dir = rec->dir;
    auto pki = testsupport::MakeZyldPki(dir);
    fs::create_directories(dir + "/zylc");
    orventest::WriteFile(dir + "/zylc/.zylc.toml", "[Server]\ncertificate = \"" + pki.caFile + "\"\n");
    fs::create_directories(rec->tree);
    for (int i = 0; i < kFiles; ++i) orventest::WriteFile(rec->tree + "/f" + std::to_string(i), "data " + std::to_string(i));

    auto server = testsupport::StartDataZyld(ZYLD_BIN, dir, {"PATH=/usr/bin:/bin", "HOME=" + dir});
    ASSERT_TRUE(server->serving()) << server->Log();
    int port = server->port();
    testsupport::Child zylc({ZYLC_BIN, "--url", "127.0.0.1", "--port", std::to_string(port), "--pair", "the-pair", "--VPN",
                            "--debugport", "0"},
                           dir + "/zylc", {"PATH=/usr/bin:/bin", "HOME=" + dir + "/zylc"}, dir + "/zylc.log");
    ASSERT_TRUE(clienttest::WaitFor([&] { return zylc.Count("Connection is Ready") >= 1; })) << zylc.Log();

    auto conf = command::NewClientConfig("127.0.0.1", std::to_string(port), "", "0", false, "", false, "the-pair", 10, false);
    conf->Server.Cert = pki.caFile;
    {
      clienttest::LogLines log;
      clienttest::LoopClient cloud(conf, clib::Options{.tick = std::chrono::milliseconds(200)});
      cloud.Start();
      ASSERT_TRUE(clienttest::WaitFor([&] { return cloud.client->State() == "ready"; }));
      // Remote root "/": "/" + "/" + entry path. Some files twice; then two
      // fetches of an export whose remote root is the tree itself.
      std::vector<std::string> remote;
      for (int i : {0, 1, 0, 2, 3, 1, 4, 5, 6, 7, 8, 9, 10, 11, 3})
        remote.push_back("//" + rec->tree + "/f" + std::to_string(i));
      remote.push_back(rec->tree + "//f5");
      remote.push_back(rec->tree + "/" + "/f6");
      for (const auto& r : remote) {
        std::int64_t cerr = 0;
        ASSERT_FALSE(cloud.client->GetfileAsync(r, dir + "/fetched", cerr)) << r;
        ASSERT_EQ(cerr, 0) << r;
        rec->fetched.push_back(r);
        auto lines = log.Matching("Calling OnpremRpc.Getfile: " + r + " offset 0");
        ASSERT_FALSE(lines.empty()) << r;
        rec->calling.try_emplace(r, lines.front());
      }
      // zylc logs after the final part; wait until every fetch shows.
      ASSERT_TRUE(clienttest::WaitFor(
          [&] { return zylc.Count("getFileAsync: Read file:") >= static_cast<int>(remote.size()); }))
          << zylc.Log();
      cloud.Stop();
    }
    rec->oldLog = dir + "/zylc.log";
    fs::copy_file(rec->oldLog, dir + "/old.log");
    rec->oldLog = dir + "/old.log";
  }
  static void TearDownTestSuite() {
    if (rec) fs::remove_all(rec->dir);
    delete rec;
    rec = nullptr;
  }
  void SetUp() override {
    if (!rec || rec->calling.size() < 2) GTEST_FAIL() << "the recorded run failed";
  }
};

std::string Path(int i) { return rec->tree + "/f" + std::to_string(i); }
std::string RootSlash(int i) { return "//" + Path(i); }

}  // namespace

// Both patterns against the lines our own programs wrote.
TEST_F(OrvenRealLogs, PatternsOnRealLines) {
  std::vector<std::string> oldLines;
  std::string text = orventest::ReadFile(rec->oldLog);
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = text.substr(at, nl - at);
    if (line.find("getFileAsync: Read file:") != std::string::npos) oldLines.push_back(line);
  }
  ASSERT_EQ(oldLines.size(), rec->fetched.size());
  for (std::size_t i = 0; i < oldLines.size(); ++i) {
    const std::string& remote = rec->fetched[i];
    bool rootSlash = remote.rfind("///", 0) == 0;
    SCOPED_TRACE(oldLines[i]);
    EXPECT_NE(oldLines[i].find("getFileAsync: Read file:" + remote + " in "), std::string::npos);
    auto oldGot = logparser::FindFilePath(oldLines[i], logparser::OldLogPattern());
    auto newGot = logparser::FindFilePath(rec->calling.at(remote), logparser::NewLogPattern());
    EXPECT_EQ(oldGot.has_value(), rootSlash);
    EXPECT_EQ(newGot.has_value(), rootSlash) << rec->calling.at(remote);
    if (rootSlash) {
      EXPECT_EQ(*oldGot, remote.substr(2));
      EXPECT_EQ(*newGot, remote.substr(2));
    }
    // Each pattern is its log's alone.
    EXPECT_FALSE(logparser::FindFilePath(oldLines[i], logparser::NewLogPattern()));
    EXPECT_FALSE(logparser::FindFilePath(rec->calling.at(remote), logparser::OldLogPattern()));
  }

  logparser::LogParser p(rec->oldLog, rec->dir + "/unused.log", 10);
  p.SetEcho([](std::string_view) {});
  ASSERT_FALSE(p.ParseOldLog());
  std::vector<std::string> order, want;
  for (auto h : p.OldFilePathSequence) order.push_back(p.OldFilePaths.at(h).path);
  for (int i = 0; i < kFiles; ++i) want.push_back(Path(i));
  EXPECT_EQ(order, want);
}

// The program on the recorded old log, its new log appended line by line
// (split writes, a rotation, a truncation): the predicted files are opened
// in order.
TEST_F(OrvenRealLogs, PredictsFromGrowingLog) {
  orventest::TempDir cwd("orven-run-");
  std::string newLog = cwd.path() + "/new.log";
  orventest::Program p(ORVEN_BIN, {"--setolf", rec->oldLog, "--setnlf", newLog, "--cachesize", "2"}, cwd.path());
  // Lines written before the follower starts are never examined: append a
  // sentinel until it is echoed.
  ASSERT_TRUE(orventest::WaitFor([&] {
    if (p.Out().find("sentinel line\n\n") != std::string::npos) return true;
    if (p.Out().find("Started prediction processing at ") != std::string::npos) orventest::AppendFile(newLog, "sentinel line\n");
    return false;
  })) << p.Out() << p.Err();

  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, rec->tree.c_str(), IN_OPEN), 0);
  std::vector<std::string> opened;
  auto waitOpened = [&](std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    alignas(inotify_event) char buf[4096];
    auto end = std::chrono::steady_clock::now() + bound;
    while (opened.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd pf{in, POLLIN, 0};
      if (::poll(&pf, 1, 200) <= 0) continue;
      ssize_t got = ::read(in, buf, sizeof buf);
      for (ssize_t off = 0; off < got;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->len) opened.push_back(ev->name);
      }
    }
    return opened.size();
  };
  auto line = [&](int i) { return rec->calling.at(RootSlash(i)); };
  auto forOther = [&](int i) { return rec->calling.at(rec->tree + "//f" + std::to_string(i)); };

  // f0 (in two writes): window f1..f5; another root's line changes nothing;
  // f2: a hit, opens f3 and f4.
  std::string l0 = line(0);
  orventest::AppendFile(newLog, l0.substr(0, l0.size() / 2));
  orventest::AppendFile(newLog, l0.substr(l0.size() / 2));
  orventest::AppendFile(newLog, forOther(5));
  orventest::AppendFile(newLog, line(2));
  EXPECT_EQ(waitOpened(2), 2u);

  // Rotated: f5 (a miss: window f6..f10), f6 a hit opens f7 and f8.
  fs::rename(newLog, newLog + ".1");
  orventest::WriteFile(newLog, line(5));
  orventest::AppendFile(newLog, line(6));
  EXPECT_EQ(waitOpened(4), 4u);

  // Truncated: f9 then f10, a hit, opens f11, the last one.
  std::string f9 = line(9);
  ASSERT_EQ(::truncate(newLog.c_str(), 0), 0);
  // Truncation shows as a size below what was read; text written after it
  // must not outgrow that before the follower looks, so wait for its notice.
  ASSERT_TRUE(orventest::WaitFor([&] { return p.Out().find("New log file truncated") != std::string::npos; }));
  orventest::AppendFile(newLog, f9.substr(0, 10));
  orventest::AppendFile(newLog, f9.substr(10) + line(10));
  EXPECT_EQ(waitOpened(5), 5u);

  // f11 came from the last queued path: whatever else had been opened shows
  // by now.
  waitOpened(6, std::chrono::milliseconds(200));
  ::close(in);
  EXPECT_EQ(opened, (std::vector<std::string>{"f3", "f4", "f7", "f8", "f11"}));

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  std::string out = p.Out();
  EXPECT_NE(out.find(l0 + "\n"), std::string::npos);  // the split line, echoed once, whole
  EXPECT_EQ(out.find(l0 + "\n"), out.rfind(l0 + "\n"));
  EXPECT_NE(out.find("Received interrupt signal. Shutting down...\n"), std::string::npos);
  EXPECT_EQ(p.Err(), "");
}
