// The client part and the transport bridge without a server: the retry
// budget, the answers without a client, attributes from a description, the
// listing callback, port search, the log file, and the bridge's paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/zylrpc/records.h"
#include "fsal/zylws/bridge.h"
#include "pkg/fsrpc/fsrpc.h"
#include "pkg/util/zlog/log.h"
#include "tests/support/loglines.h"
#include "tests/support/tls.h"

namespace fs = std::filesystem;

namespace {

class ClientPart : public ::testing::Test {
 protected:
  void SetUp() override {
    fsrpc::Timing t;
    t.retryInterval = std::chrono::milliseconds(300);
    fsrpc::SetTiming(t);
  }
  void TearDown() override {
    fsrpc::SetZylfsTimeout(900);
    fsrpc::SetTiming({});
    zylws::ResetForTest();
  }
};

struct Member {
  const char* name;
  std::function<std::int64_t()> call;
  std::int64_t negative;  // the answer with a negative budget
};

std::vector<Member> Family() {
  static struct stat st;
  static fsrpc::MiniLink ml;
  static struct flock fl;
  static int slot;
  static std::int64_t id;
  return {
      {"Getfile", [] { return fsrpc::Getfile("/r/f", "/nonexistent/f", 0); }, 2},
      {"Putfile", [] { return fsrpc::Putfile("/l/f", "/r/f", &id); }, 1},
      {"Readdir", [] { return fsrpc::Readdir("/r", "/r", 0); }, 2},
      {"GetAttribute", [] { return fsrpc::GetAttribute("/r/f", &st, nullptr); }, 2},
      {"Ftruncate", [] { return fsrpc::Ftruncate("/r/f", 1); }, 2},
      {"Fchmod", [] { return fsrpc::Fchmod("/r/f", 0644); }, 2},
      {"Utimes", [] { return fsrpc::Utimes("/r/f", {1, 0}, {2, 0}); }, 2},
      {"Rename", [] { return fsrpc::Rename("/r/a", "/r/b"); }, 2},
      {"Unlink", [] { return fsrpc::Unlink("/r/f"); }, 2},
      {"Readlink", [] { return fsrpc::Readlink("/r/l", &ml); }, 2},
      {"GetAutofs", [] { return fsrpc::GetAutofs("/r"); }, 2},
      {"Logpath", [] { return fsrpc::Logpath("/r/f"); }, 2},
      {"LockFile", [] { return fsrpc::LockFile("/r/f", 0, F_SETLK, &fl, 3, &slot); }, 2},
      {"CloseFD", [] { return fsrpc::CloseFD(3); }, 2},
      {"StreamWrite", [] { return fsrpc::StreamWrite(1, "x", 1, 0); }, 2},
      {"Mkdir", [] { return fsrpc::Mkdir("/l/d", "/r/d"); }, 2},
  };
}

}  // namespace

TEST_F(ClientPart, BudgetWithoutAClient) {
  for (const auto& m : Family()) {
    SCOPED_TRACE(m.name);
    testsupport::LogLines lines;
    // Negative: the fixed answer, at once, without an attempt.
    fsrpc::SetZylfsTimeout(-1);
    EXPECT_EQ(m.call(), m.negative);
    // 0: one attempt, which fails without a client.
    fsrpc::SetZylfsTimeout(0);
    EXPECT_EQ(m.call(), -1);
    EXPECT_EQ(lines.Count("Retrying"), 0);
    // 1 s with 0.3 s pauses: four attempts, then the time-out.
    fsrpc::SetZylfsTimeout(1);
    EXPECT_EQ(m.call(), 10006);
    EXPECT_EQ(lines.Count("Retrying " + std::string(m.name) + " for "), 4);
    EXPECT_EQ(lines.Count("Transport Layer Timeout"), 1);
  }
  EXPECT_EQ(fsrpc::CloseStream(1, "/l/f"), -1);
}

TEST_F(ClientPart, GetAttributeRetryLineCountsDown) {
  fsrpc::SetTiming({.retryInterval = std::chrono::seconds(1)});
  fsrpc::SetZylfsTimeout(2);
  testsupport::LogLines lines;
  struct stat st {};
  EXPECT_EQ(fsrpc::GetAttribute("/r/f", &st, nullptr), 10006);
  EXPECT_EQ(lines.Count("Retrying GetAttribute for /r/f for next 2 secs \n"), 1);
  EXPECT_EQ(lines.Count("Retrying GetAttribute for /r/f for next 1 secs \n"), 1);
}

TEST_F(ClientPart, CopyAttrib) {
  zylrpc::FileInfo fi;
  fi.Name = "f";
  fi.Size = 1234;
  zylrpc::StatT s;
  s.Dev = 7;
  s.Ino = 8;
  s.Nlink = 5;  // not taken: one link
  s.Mode = 0100640;
  s.Uid = 11;
  s.Gid = 12;
  s.Size = 99;  // the description's own size wins
  s.Blksize = 4096;
  s.Atim = {100, 1};
  s.Mtim = {200, 2};
  s.Ctim = {300, 3};
  fi.Stat = s;
  struct stat st;
  std::memset(&st, 0xff, sizeof st);
  fsrpc::copyAttrib(fi, &st);
  EXPECT_EQ(st.st_dev, 7u);
  EXPECT_EQ(st.st_ino, 8u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_mode, 0100640u);
  EXPECT_EQ(st.st_uid, 11u);
  EXPECT_EQ(st.st_gid, 12u);
  EXPECT_EQ(st.st_size, 1234);
  EXPECT_EQ(st.st_blksize, 0);
  EXPECT_EQ(st.st_blocks, 0);
  EXPECT_EQ(st.st_rdev, 0u);
  EXPECT_EQ(st.st_atim.tv_sec, 100);
  EXPECT_EQ(st.st_atim.tv_nsec, 1);
  EXPECT_EQ(st.st_mtim.tv_sec, 200);
  EXPECT_EQ(st.st_mtim.tv_nsec, 2);
  EXPECT_EQ(st.st_ctim.tv_sec, 200);  // the modification time's seconds
  EXPECT_EQ(st.st_ctim.tv_nsec, 0);

  // Without a stat image: the mode word's type and permissions.
  struct Case {
    std::uint32_t mode;
    mode_t want;
  } cases[] = {
      {zylrpc::mode::Dir | 0755, S_IFDIR | 0755},
      {zylrpc::mode::Symlink | 0777, S_IFLNK | 0777},
      {zylrpc::mode::Setuid | 0755, S_IFREG | S_ISUID | 0755},
      {0644, S_IFREG | 0644},
  };
  for (const auto& c : cases) {
    zylrpc::FileInfo bare;
    bare.Mode = c.mode;
    bare.Size = 3;
    fsrpc::copyAttrib(bare, &st);
    EXPECT_EQ(st.st_mode, c.want) << std::oct << c.mode;
    EXPECT_EQ(st.st_size, 3);
  }
}

namespace {
struct Seen {
  std::string dir, pass;
  int snapshot = -1, count = -1;
  std::vector<std::string> names;
} seen;
void recordListing(const char* d, const char* p, int snapshot, fsrpc::StatLink* list, int count) {
  seen = {d, p, snapshot, count, {}};
  for (int i = 0; i < count; ++i) seen.names.push_back(list[i].name);
}
}  // namespace

TEST_F(ClientPart, ListingCallback) {
  fsrpc::StatLink entries[2];
  char a[] = "a", b[] = "b", none[] = "";
  entries[0].name = a;
  entries[0].targetlink = none;
  entries[1].name = b;
  entries[1].targetlink = none;
  EXPECT_EQ(fsrpc::Readdir_client_cb("/d", "/p", 1, entries, 2), 0);  // none registered yet
  EXPECT_EQ(seen.count, -1);
  fsrpc::set_readdircb(recordListing);
  EXPECT_EQ(fsrpc::Readdir_client_cb("/d", "/p", 1, entries, 2), 0);
  EXPECT_EQ(seen.dir, "/d");
  EXPECT_EQ(seen.pass, "/p");
  EXPECT_EQ(seen.snapshot, 1);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fsrpc::Readdir_client_cb("/e", "/e", 0, nullptr, 0), 0);
  EXPECT_EQ(seen.count, 0);
  fsrpc::set_readdircb(nullptr);
}

TEST_F(ClientPart, StartFailures) {
  // A port that is taken is skipped.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int taken = ntohs(addr.sin_port);
  auto got = fsrpc::getOpenPort(taken);
  ASSERT_TRUE(got);
  EXPECT_GT(*got, taken);
  ::close(fd);

  testsupport::LogLines lines;
  EXPECT_EQ(fsrpc::ZylFlowInit("127.0.0.1", "1", "p", "", "abc", 0, 10, "", "", "", ""), -1);
  EXPECT_EQ(lines.Count("ZylFlowInit: incorrect port format: "), 1);
  EXPECT_EQ(fsrpc::MainClient(), nullptr);
}

TEST_F(ClientPart, LogFileIsAppendedTo) {
  std::string dir = testsupport::MakeTempDir("zylfs-log-");
  std::string path = dir + "/zylfs.log";
  {
    std::ofstream(path) << "earlier line\n";
  }
  ::chmod(path.c_str(), 0600);
  fsrpc::SetLogpath(path.c_str());
  zlog::Print("a new line");
  fsrpc::SetLogpath((dir + "/missing/dir/log").c_str());  // cannot be opened: the log stays
  zlog::Print("another line");
  zlog::SetStdout();
  std::ifstream f(path);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(all.rfind("earlier line\n", 0), 0u) << all;
  EXPECT_NE(all.find("a new line\n"), std::string::npos);
  EXPECT_NE(all.find("another line\n"), std::string::npos);
  std::string fresh = dir + "/fresh.log";
  fsrpc::SetLogpath(fresh.c_str());
  zlog::SetStdout();
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  fs::remove_all(dir);
}

TEST_F(ClientPart, BridgePathsAndTable) {
  zylfs_ws_params p;
  zylfs_ws_params_defaults(&p);
  char root[] = "/export/tree";
  p.remote_repo_path = root;
  ASSERT_EQ(zylws::ws_init_config(&p, 0), 0);
  char other[] = "/elsewhere";
  p.remote_repo_path = other;
  EXPECT_EQ(zylws::ws_init_config(&p, 1), 0);  // only the first call acts
  EXPECT_EQ(zylws::RemotePath("a/b"), "/export/tree/a/b");
  EXPECT_EQ(zylws::RemotePath("/a"), "/export/tree//a");
  EXPECT_EQ(std::string(zylws::ws_get_remote_repo_path()), "/export/tree");
  // A path the platform cannot name is refused whole, never cut.
  std::string fits(4095 - std::string("/export/tree/").size(), 'x');
  EXPECT_EQ(zylws::RemotePath(fits.c_str())->size(), 4095u);
  EXPECT_EQ(zylws::RemotePath((fits + "y").c_str()), std::nullopt);
  EXPECT_EQ(zylws::RemotePath(std::string(5000, 'x').c_str()), std::nullopt);
  zylws::ResetForTest();
  EXPECT_EQ(zylws::ws_init_config(&p, 1), 22);
  zylws::ResetForTest();
  zylfs_ws_params_defaults(&p);
  ASSERT_EQ(zylws::ws_init_config(&p, 0), 0);
  EXPECT_EQ(zylws::RemotePath("/a"), "//a");
  const auto& s = zylws::ws_settings();
  EXPECT_EQ(s.Srv_Addr, "localhost");
  EXPECT_EQ(s.WS_Port, 443);
  EXPECT_EQ(s.max_ch_cap, 10);

  // The table: positions 7 to 9 hold nothing, 1 is 0; results that the
  // client part gives pass unchanged, except getattr and readdir, which
  // hand back the absolute value (no client: -1).
  zylws::RemoteOps ops;
  zylws::FillOps(ops);
  EXPECT_EQ(ops.unused7, nullptr);
  EXPECT_EQ(ops.unused8, nullptr);
  EXPECT_EQ(ops.unused9, nullptr);
  EXPECT_EQ(ops.getattr2, ops.getattr);
  fsrpc::SetZylfsTimeout(0);
  struct stat st {};
  EXPECT_EQ(ops.getattr(nullptr, "a", &st, nullptr, nullptr), 1);
  zylws::ReaddirReq req{"d", 0};
  EXPECT_EQ(ops.readdir(nullptr, &req, nullptr), 1);
  EXPECT_EQ(ops.unlink("a"), -1);
  char buf[8] = "garbage";
  EXPECT_EQ(ops.readlink("l", buf, sizeof buf), -1);
  fsrpc::SetZylfsTimeout(-1);
  EXPECT_EQ(ops.getfile("a", "/nonexistent", nullptr, 4), 2);
  EXPECT_EQ(ops.putfile("/l", "a", nullptr), 1);

  // Every entry that names an on-prem path answers ENAMETOOLONG for a path
  // too long to name, without a call (a negative budget would answer 1 or
  // 2 here, a cut path would reach the on-prem side as another file).
  std::string longPath(5000, 'x');
  const char* lp = longPath.c_str();
  fsrpc::Time64 times[2] = {};
  struct Case {
    const char* what;
    int got;
  } cases[] = {
      {"getattr", ops.getattr(nullptr, lp, &st, nullptr, nullptr)},
      {"ftruncate", ops.ftruncate(lp, 0)},
      {"fchmod", ops.fchmod(lp, 0644)},
      {"utimes", ops.utimes(lp, times)},
      {"rename from", ops.rename(lp, "b")},
      {"rename to", ops.rename("a", lp)},
      {"unlink", ops.unlink(lp)},
      {"readlink", ops.readlink(lp, buf, sizeof buf)},
      {"getfile", ops.getfile(lp, "/nonexistent", nullptr, 4)},
      {"putfile", ops.putfile("/l", lp, nullptr)},
      {"lock", ops.lock(lp, 0, 0, nullptr, 0, nullptr)},
      {"mkdir", zylws::ws_mkdir("/l", lp)},
      {"logpath", zylws::ws_logpath(lp)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, ENAMETOOLONG) << c.what;
  zylws::ReaddirReq longReq{lp, 1};
  EXPECT_EQ(ops.readdir(nullptr, &longReq, nullptr), ENAMETOOLONG);
}
