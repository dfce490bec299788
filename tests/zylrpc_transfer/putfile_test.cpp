#include <lz4.h>
#include <sys/mount.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>

#include "app/zylrpc/service.h"
#include "app/zylrpc/transfer.h"
#include "tests/zylrpc_transfer/drivers.h"
#include "tests/zylrpc_fileops/mounts.h"
#include "tests/zylrpc_transfer/fixture.h"

namespace xfer {
namespace {

using zylrpc::Incoming;
using zylrpc::Outgoing;

class Putfile : public ScratchTest {};

void SetMtime(const std::string& path, std::int64_t sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

struct stat Lstat(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// Directories, links, named pipes and regular files, each onto what may
// already be at the destination.
TEST_F(Putfile, UploadsEachKindOfEntry) {
  Peers peers;
  std::filesystem::create_directories(P("src/d"));
  ::chmod(P("src/d").c_str(), 0750);
  ::symlink("some/where else", P("src/l").c_str());
  ::mkfifo(P("src/p").c_str(), 0600);
  const std::string content = RandomBytes(5 << 20 | 99, 4);
  WriteAt(P("src/f"), 0, content);
  ::chmod(P("src/f").c_str(), 0751);
  SetMtime(P("src/f"), 1500000000, 123456789);
  WriteAt(P("src/empty"), 0, "");
  ::chmod(P("src/empty").c_str(), 0600);
  SetMtime(P("src/empty"), 1400000000, 0);

  std::filesystem::create_directories(P("dst/existing"));
  ::chmod(P("dst/existing").c_str(), 0700);
  WriteAt(P("dst/wasfile"), 0, "old");
  WriteAt(P("dst/overwrite"), 0, RandomBytes(9 << 20, 5));  // longer than the new content
  std::filesystem::create_directories(P("dst/emptydir"));

  const mode_t um = ::umask(0);
  ::umask(um);
  struct Case {
    const char* name;
    std::string src, dst;
    std::function<void()> check;
    int progress = -1;
  };
  const Case cases[] = {
      {"new directory", P("src/d"), P("dst/newdir"), [&] {
         auto st = Lstat(P("dst/newdir"));
         EXPECT_TRUE(S_ISDIR(st.st_mode));
         EXPECT_EQ(st.st_mode & 0777, 0750u & ~um);
       }},
      {"existing directory untouched", P("src/d"), P("dst/existing"),
       [&] { EXPECT_EQ(Lstat(P("dst/existing")).st_mode & 0777, 0700u); }},
      {"link over a regular file", P("src/l"), P("dst/wasfile"), [&] {
         EXPECT_TRUE(S_ISLNK(Lstat(P("dst/wasfile")).st_mode));
         EXPECT_EQ(std::filesystem::read_symlink(P("dst/wasfile")).string(), "some/where else");
       }},
      {"named pipe creates nothing", P("src/p"), P("dst/pipe"),
       [&] { EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(P("dst/pipe")))); }},
      {"file below missing directories", P("src/f"), P("dst/a/b/c/f"), [&] {
         EXPECT_TRUE(ReadAll(P("dst/a/b/c/f")) == content);
         auto st = Lstat(P("dst/a/b/c/f"));
         EXPECT_EQ(st.st_mode & 07777, 0751u);
         EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
         EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
         EXPECT_TRUE(S_ISDIR(Lstat(P("dst/a/b")).st_mode));
       }, 6},
      {"file over a longer one", P("src/f"), P("dst/overwrite"),
       [&] { EXPECT_TRUE(ReadAll(P("dst/overwrite")) == content); }, 6},
      {"file over an empty directory", P("src/f"), P("dst/emptydir"),
       [&] { EXPECT_TRUE(ReadAll(P("dst/emptydir")) == content); }, 6},
      {"empty file", P("src/empty"), P("dst/empty"), [&] {
         auto st = Lstat(P("dst/empty"));
         EXPECT_TRUE(S_ISREG(st.st_mode));
         EXPECT_EQ(st.st_size, 0);
         EXPECT_EQ(st.st_mode & 07777, 0600u);
         EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
       }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    auto r = Upload(peers.cloud(), c.src, c.dst);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.final.Error, 0) << r.final.Message;
    EXPECT_EQ(r.final.Message, "");
    if (c.progress >= 0) {
      EXPECT_EQ(r.progress, c.progress);
    }
    EXPECT_EQ(log.Matching("putFileAsync: Wrote file : " + c.dst + "\n").size(), 1u);
    c.check();
  }
  EXPECT_EQ(Lstat(P("dst/a")).st_mode & 0777, 0777u & ~um);
}

// The error replies, each with its text and code.
TEST_F(Putfile, FailuresAnswerWithTheirTexts) {
  Peers peers;
  std::filesystem::create_directories(P("src/d"));
  ::symlink("target", P("src/l").c_str());
  WriteAt(P("src/f"), 0, "content");
  std::filesystem::create_directories(P("dst/full/inner"));
  ::symlink(P("nowhere").c_str(), P("dst/dangling").c_str());
  const std::string longName(300, 'n');

  auto descOf = [&](const std::string& src) { return UploadRequest(src, "").Data; };
  struct Case {
    const char* name;
    Incoming req;
    std::int64_t code;
    std::string message;
  };
  auto req = [&](const std::string& src, const std::string& dst) { return UploadRequest(src, dst); };
  Incoming bad = req(P("src/f"), P("dst/x"));
  (*bad.Data)[0] = zjson::Bytes("not json");
  Incoming none = req(P("src/f"), P("dst/x"));
  (*none.Data)[0] = zjson::Bytes("[]");
  (void)descOf;
  Incoming emptyTarget = req(P("src/l"), P("dst/el"));
  (*emptyTarget.Data)[1] = zjson::Bytes("");

  const std::vector<Case> cases = {
      {"parent cannot be made", req(P("src/f"), P("dst/dangling/f")), 22,
       "ERROR: PutfileAsync Could not mkdir file " + P("dst/dangling") + ", error : mkdir " + P("dst/dangling") +
           ": file exists"},
      {"undecodable description", bad, 5, ""},
      {"empty description", none, 5,
       "ERROR: PutfileAsync FileInfo decode error the description lists no entry"},
      {"directory cannot be made", req(P("src/d"), P("dst/") + longName), 22,
       "PutfileAsync failed mkdir dir  " + P("dst/") + longName + ", error : mkdir " + P("dst/") + longName +
           ": file name too long"},
      {"link destination cannot be examined", req(P("src/l"), P("dst/") + longName), 22,
       "failed to check symlink: lstat " + P("dst/") + longName + ": file name too long"},
      {"link over a non-empty directory", req(P("src/l"), P("dst/full")), 22,
       "failed to unlink: " + P("dst/full") + " Error :remove " + P("dst/full") + ": directory not empty"},
      {"link cannot be made", emptyTarget, 5,
       "ERROR: PutfileAsync failed symlink   to " + P("dst/el") + ", error : symlink  " + P("dst/el") +
           ": no such file or directory"},
      {"file over a non-empty directory", req(P("src/f"), P("dst/full")), 22,
       "ERROR: PutfileAsync failed opening  " + P("dst/full") + ", error : remove " + P("dst/full") +
           ": directory not empty"},
      {"file cannot be opened", req(P("src/f"), P("dst/") + longName), 22,
       "ERROR: PutfileAsync failed opening file " + P("dst/") + longName + ", error : open " + P("dst/") + longName +
           ": file name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = peers.cloud().CallMulti("OnpremRpc.Putfile", c.req);
    Outgoing final;
    zerr::Error err;
    while (auto part = call->Recv())
      if (part->More == -1) err = part->Decode(final);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(final.Error, c.code);
    if (!c.message.empty()) EXPECT_EQ(final.Message, c.message);
    else EXPECT_EQ(final.Message.rfind("ERROR: PutfileAsync FileInfo decode error ", 0), 0u) << final.Message;
  }
  EXPECT_TRUE(std::filesystem::is_directory(P("dst/full/inner")));
}

// A cloud side whose Getfile answers with what a test tells it to.
struct FakeCloud {
  std::function<void(const Incoming&, zylrpc::Out&)> getfile;
  zerr::Error Getfile(const Incoming& in, zylrpc::Out& out) {
    getfile(in, out);
    return {};
  }
};

// What a destination looked like before a Putfile: its bytes, owner,
// group, mode and times.
struct Snapshot {
  std::string content;
  struct stat st {};
  static Snapshot Of(const std::string& path) {
    Snapshot s;
    s.content = ReadAll(path);
    s.st = Lstat(path);
    return s;
  }
  void ExpectSame(const std::string& path) const {
    auto now = Of(path);
    EXPECT_TRUE(now.content == content) << path << " changed (" << now.content.size() << " bytes)";
    EXPECT_EQ(now.st.st_ino, st.st_ino);
    EXPECT_EQ(now.st.st_uid, st.st_uid);
    EXPECT_EQ(now.st.st_gid, st.st_gid);
    EXPECT_EQ(now.st.st_mode, st.st_mode);
    EXPECT_EQ(now.st.st_mtim.tv_sec, st.st_mtim.tv_sec);
  }
};

// An existing on-prem file of another owner and group.
void MakeOld(const std::string& path, const std::string& content) {
  std::filesystem::remove(path);
  WriteAt(path, 0, content);
  ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  SetMtime(path, 1200000000, 0);
}

// Names in a directory (to find leftovers of a staged file).
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> v;
  for (const auto& e : std::filesystem::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

// Staging through an unnamed file and through a temporary name (as where
// the file system has no unnamed files).
class PutfileStaging : public ScratchTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    zylrpc::SetUnnamedStagingForTest(GetParam());
  }
  void TearDown() override {
    zylrpc::SetUnnamedStagingForTest(true);
    ScratchTest::TearDown();
  }
};
INSTANTIATE_TEST_SUITE_P(Staging, PutfileStaging, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Unnamed" : "Named"; });

// A pull that does not bring the whole file is reported, not presented as a
// finished copy, and the file that was there stays as it was.
TEST_P(PutfileStaging, AnIncompletePullKeepsTheOldFile) {
  std::filesystem::create_directories(P("out"));
  WriteAt(P("src"), 0, "abc");
  SetMtime(P("src"), 1300000000, 0);
  auto fake = std::make_shared<FakeCloud>();
  auto reg = birpc::NewRegistry();
  reg->RegisterService("OffpremRpc", {birpc::Streamed("Getfile", fake, &FakeCloud::Getfile)});
  Peers peers(std::chrono::seconds(120), reg);

  auto good = [](std::string_view s) {
    Outgoing o;
    std::vector<char> st(static_cast<std::size_t>(LZ4_sizeofState()));
    EXPECT_FALSE(zylrpc::CompressBlock(s, o.Data.str(), st.data()));
    return o;
  };
  struct Case {
    const char* name;
    std::function<void(const Incoming&, zylrpc::Out&)> serve;
    std::int64_t code;
    std::string messagePart;
  };
  const Case cases[] = {
      {"source missing on the cloud side",
       [](const Incoming& in, zylrpc::Out& out) {
         Outgoing o;
         o.Message = "ERROR: getFileAsync Could not open file " + in.Message;
         o.Error = 22;
         out.Final(o);
       },
       22, "Could not open file"},
      {"corrupt block after a good one",
       [&](const Incoming&, zylrpc::Out& out) {
         out.Partial(good(std::string(3 << 20, 'g')));
         Outgoing bad;
         bad.Data = zjson::Bytes(std::string("\xff\xff\xff\xff\x00\x01", 6));
         out.Final(bad);
       },
       5, "lz4: invalid source"},
      {"block larger than any piece",
       [&](const Incoming&, zylrpc::Out& out) { out.Final(good(std::string(5 << 20, 'z'))); }, 5,
       "lz4: invalid source"},
      {"reply that ends with an envelope error",
       [&](const Incoming&, zylrpc::Out& out) { out.Partial(good("abc")); }, 5,
       "Unexpected error while reading file"},
      {"announced offset beyond what arrived",
       [&](const Incoming& in, zylrpc::Out& out) {
         if (in.Next != 0) return out.Final(Outgoing{});
         auto o = good(std::string(1 << 20, 'q'));
         o.Next = 5 << 20;
         out.Final(o);
       },
       5, "announced offset 5242880 but 1048576 bytes arrived"},
  };
  const std::string old = RandomBytes((4 << 20) + 3, 21);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->getfile = c.serve;
    MakeOld(P("out/dst"), old);
    const auto before = Snapshot::Of(P("out/dst"));
    auto r = Upload(peers.cloud(), P("src"), P("out/dst"));
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.final.Error, c.code);
    EXPECT_NE(r.final.Message.find(c.messagePart), std::string::npos) << r.final.Message;
    before.ExpectSame(P("out/dst"));
    EXPECT_EQ(Names(P("out")), std::vector<std::string>{"dst"});

    // Where nothing was there before, nothing is left.
    std::filesystem::remove(P("out/dst"));
    r = Upload(peers.cloud(), P("src"), P("out/dst"));
    EXPECT_EQ(r.final.Error, c.code);
    EXPECT_TRUE(Names(P("out")).empty());
  }
}

// A file put over an existing one: the new content, mode and times, the old
// owner and group. A file with further hard links is rewritten in place, so
// that every link sees the new content.
TEST_P(PutfileStaging, ReplacesTheOldFileKeepingOwnerAndGroup) {
  Peers peers;
  const std::string content = RandomBytes((3 << 20) + 5, 31);
  WriteAt(P("src"), 0, content);
  ::chmod(P("src").c_str(), 0604);
  SetMtime(P("src"), 1500000000, 1000);
  std::filesystem::create_directories(P("out"));

  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool sameInode;  // rewritten in place
    std::function<void()> check;
  };
  const Case cases[] = {
      {"longer file of another owner", [&] { MakeOld(P("out/dst"), RandomBytes(9 << 20, 1)); }, false, [] {}},
      {"shorter file", [&] { MakeOld(P("out/dst"), "x"); }, false, [] {}},
      {"file with a second link",
       [&] {
         MakeOld(P("out/dst"), RandomBytes(1 << 20, 2));
         ASSERT_EQ(::link(P("out/dst").c_str(), P("out/other").c_str()), 0);
       },
       true,
       [&] {
         EXPECT_TRUE(ReadAll(P("out/other")) == content);
         std::filesystem::remove(P("out/other"));
       }},
      {"symbolic link", [&] { ::symlink("src", P("out/dst").c_str()); }, false,
       [&] { EXPECT_TRUE(ReadAll(P("src")) == content); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const auto before = Snapshot::Of(P("out/dst"));
    auto r = Upload(peers.cloud(), P("src"), P("out/dst"));
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.final.Error, 0) << r.final.Message;
    auto st = Lstat(P("out/dst"));
    EXPECT_TRUE(ReadAll(P("out/dst")) == content);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 1000);
    if (S_ISREG(before.st.st_mode)) {
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 5678u);
    }
    EXPECT_EQ(st.st_ino == before.st.st_ino, c.sameInode);
    c.check();
    EXPECT_EQ(Names(P("out")), std::vector<std::string>{"dst"});
    std::filesystem::remove(P("out/dst"));
  }
}

// A directory whose entries can be added but never removed or replaced
// (append-only): the file is written in place, no temporary name is left
// in it, and an entry that may not be removed is not written through.
TEST_P(PutfileStaging, AppendOnlyDirectoryGetsNoTemporaryName) {
  Peers peers;
  const std::string content = RandomBytes((1 << 20) + 7, 41);
  WriteAt(P("src"), 0, content);
  ::chmod(P("src").c_str(), 0604);
  SetMtime(P("src"), 1500000000, 0);
  const std::string outside = RandomBytes(5000, 42);
  WriteAt(P("outside"), 0, outside);
  std::filesystem::create_directories(P("ao"));

  struct Case {
    const char* name;
    std::function<void()> make;  // before the directory is made append-only
    std::int64_t code;
  };
  const Case cases[] = {
      {"no file yet", [] {}, 0},
      {"file of another owner", [&] { MakeOld(P("ao/dst"), RandomBytes(3 << 20, 43)); }, 0},
      {"symbolic link to a file elsewhere", [&] { ::symlink(P("outside").c_str(), P("ao/dst").c_str()); }, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    std::vector<std::string> names;
    UploadResult r;
    {
      fopstest::AppendOnly ao(P("ao"));
      if (!ao.why.empty()) GTEST_SKIP() << ao.why;
      r = Upload(peers.cloud(), P("src"), P("ao/dst"));
      names = Names(P("ao"));
    }
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.final.Error, c.code) << r.final.Message;
    EXPECT_EQ(names, std::vector<std::string>{"dst"});
    EXPECT_TRUE(ReadAll(P("outside")) == outside);
    if (c.code == 0) {
      EXPECT_TRUE(ReadAll(P("ao/dst")) == content);
      EXPECT_EQ(Lstat(P("ao/dst")).st_mode & 07777, 0604u);
    } else {
      EXPECT_TRUE(S_ISLNK(Lstat(P("ao/dst")).st_mode));
    }
    std::filesystem::remove_all(P("ao"));
    std::filesystem::create_directories(P("ao"));
  }
}

// The destination's directory refuses the change: the old file stays as it
// was and the reply names the failure.
TEST_F(Putfile, RefusedReplacementKeepsTheOldFile) {
  fopstest::MountDir m;
  ASSERT_FALSE(m.root().empty());
  if (auto why = m.Tmpfs("rw"); !why.empty()) GTEST_SKIP() << why;
  std::filesystem::create_directories(m / "rw/d");
  MakeOld(m / "rw/d/f", RandomBytes(100000, 3));
  if (auto why = m.Bind(m / "rw/d", "ro", true); !why.empty()) GTEST_SKIP() << why;
  // A file system that keeps the immutable flag (tmpfs does not).
  MakeOld(m / "fixed", RandomBytes(100000, 4));
  fopstest::Immutable fixed(m / "fixed");

  Peers peers;
  WriteAt(P("src"), 0, "new content");
  struct Case {
    const char* name;
    std::string dst;
    std::string message;
  };
  std::vector<Case> cases = {
      {"read-only bind mount", m / "ro/f", "ERROR: PutfileAsync failed opening file " + m / "ro/f" + ", error : open " +
                                               m / "ro/f" + ": read-only file system"},
  };
  if (fixed.why.empty())
    cases.push_back({"immutable file", m / "fixed", "ERROR: PutfileAsync failed opening file " + m / "fixed" +
                                                        ", error : open " + m / "fixed" + ": operation not permitted"});
  else
    std::cout << "immutable case left out: " << fixed.why << "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Snapshot::Of(c.dst);
    auto r = Upload(peers.cloud(), P("src"), c.dst);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.final.Error, 22);
    EXPECT_EQ(r.final.Message, c.message);
    before.ExpectSame(c.dst);
  }
  EXPECT_EQ(Names(m / "rw/d"), std::vector<std::string>{"f"});
}

// A destination that is itself a mount point cannot be replaced: it is
// rewritten in place and keeps what the mount holds.
TEST_F(Putfile, MountedDestinationIsRewrittenInPlace) {
  fopstest::MountDir m;
  ASSERT_FALSE(m.root().empty());
  if (auto why = m.Tmpfs("a"); !why.empty()) GTEST_SKIP() << why;
  if (auto why = m.Tmpfs("b"); !why.empty()) GTEST_SKIP() << why;
  MakeOld(m / "b/file", "old");
  WriteAt(m / "a/f", 0, "");
  if (::mount((m / "b/file").c_str(), (m / "a/f").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "bind a file: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{m / "a/f"};

  Peers peers;
  const std::string content = RandomBytes(3 << 20, 8);
  WriteAt(P("src"), 0, content);
  ::chmod(P("src").c_str(), 0600);
  auto r = Upload(peers.cloud(), P("src"), m / "a/f");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.final.Error, 0) << r.final.Message;
  EXPECT_TRUE(ReadAll(m / "b/file") == content);
  EXPECT_EQ(Lstat(m / "b/file").st_uid, 1234u);
  EXPECT_EQ(Lstat(m / "b/file").st_mode & 07777, 0600u);
  EXPECT_EQ(Names(m / "a"), std::vector<std::string>{"f"});
}

// A pull whose replies never come is sent again a few times, then the
// Putfile fails with the time-out code and the old file stays.
TEST_F(Putfile, APullThatNeverAnswersIsResentAFewTimes) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> pulls{0};
  auto fake = std::make_shared<FakeCloud>();
  fake->getfile = [&](const Incoming&, zylrpc::Out& out) {
    // Far more pulls than allowed end with an error, so that a sender
    // without a bound still finishes.
    if (pulls.fetch_add(1) + 1 <= 2 * (zylrpc::kPullResends + 1)) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(20), [&] { return release; });
    }
    Outgoing o;
    o.Message = "late";
    o.Error = 22;
    out.Final(o);
  };
  auto reg = birpc::NewRegistry();
  reg->RegisterService("OffpremRpc", {birpc::Streamed("Getfile", fake, &FakeCloud::Getfile)});
  // Pulls expire fast; the cloud side's own Putfile call does not.
  Peers peers(std::chrono::milliseconds(100), reg);
  peers.pair->cloud = std::make_unique<testsupport::Peer>(peers.pair->relay->Url("cloud"), peers.pair->pki.caFile,
                                                          reg, birpc::EndpointOptions{std::chrono::seconds(120)});
  ASSERT_TRUE(testsupport::WaitFor([&] { return peers.pair->relay->Sessions() >= 2; }));

  WriteAt(P("src"), 0, "abc");
  MakeOld(P("dst"), "old content");
  const auto before = Snapshot::Of(P("dst"));
  LogLines log;
  auto r = Upload(peers.cloud(), P("src"), P("dst"));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(pulls.load(), zylrpc::kPullResends + 1);
  EXPECT_EQ(r.final.Error, zylrpc::kPullTimeoutCode) << r.final.Message;
  EXPECT_NE(r.final.Message.find("Timeout"), std::string::npos) << r.final.Message;
  EXPECT_EQ(log.Matching("Error: PutfileAsync  GetFileAsync Timeout\n").size(),
            static_cast<std::size_t>(zylrpc::kPullResends + 1));
  before.ExpectSame(P("dst"));
}

// Over 2000 MiB: three pulls from 0, 1,048,576,000 and 2,097,152,000.
TEST_F(Putfile, LargeFileIsPulledInThreeCalls) {
  Peers peers;
  const std::int64_t size = (2050ll << 20) + 17;
  MakeSparse(P("big"), size, 11);
  ::chmod(P("big").c_str(), 0640);
  SetMtime(P("big"), 1600000000, 5000);
  LogLines log;
  auto r = Upload(peers.cloud(), P("big"), P("out/copy"));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.final.Error, 0) << r.final.Message;
  EXPECT_EQ(r.progress, 999 + 999 + 51);  // none for a capped final part; the tail is 51 pieces
  EXPECT_EQ(log.Matching(" chunks from 0 same_host").size(), 1u);
  EXPECT_EQ(log.Matching(" chunks from 1048576000 same_host").size(), 1u);
  EXPECT_EQ(log.Matching(" chunks from 2097152000 same_host").size(), 1u);
  auto st = Lstat(P("out/copy"));
  EXPECT_EQ(st.st_size, size);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5000);
  EXPECT_EQ(Sha256File(P("out/copy")), Sha256File(P("big")));
}

// A cloud-side file that grows between two pulls, with the first reply's
// last piece short: the second pull goes on right after the bytes that
// arrived, so nothing is skipped.
struct GrowingOffprem {
  std::string path, extra;
  std::atomic<bool> grown{false};
  zerr::Error Getfile(const zylrpc::Incoming& in, zylrpc::Out& out) {
    if (in.Next != 0 && !grown.exchange(true)) {
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
      EXPECT_EQ(::write(fd, extra.data(), extra.size()), static_cast<ssize_t>(extra.size()));
      ::close(fd);
    }
    return zylrpc::impl::Getfile(in, out, false);
  }
};

TEST_F(Putfile, SourceGrowingAtTheCapIsNotGapped) {
  const std::int64_t size = (1000ll << 20) - (1 << 19);  // the 1000th piece is half full
  MakeSparse(P("src"), size, 7);
  auto svc = std::make_shared<GrowingOffprem>();
  svc->path = P("src");
  svc->extra = RandomBytes(1 << 20, 9);
  auto reg = birpc::NewRegistry();
  reg->RegisterService("OffpremRpc", {birpc::Streamed("Getfile", svc, &GrowingOffprem::Getfile)});
  Peers peers(std::chrono::seconds(120), reg);
  auto r = Upload(peers.cloud(), P("src"), P("dst"));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.final.Error, 0) << r.final.Message;
  ASSERT_TRUE(svc->grown.load());
  EXPECT_EQ(Lstat(P("dst")).st_size, size + (1 << 20));
  EXPECT_EQ(Sha256File(P("dst")), Sha256File(P("src")));
}

// A small file's upload may carry its content in the request's second data
// field: the on-prem side then writes it with the described mode and times
// and pulls nothing. Content of another size than described, or none, is
// not used: the file is pulled, as from a cloud side that carries nothing.
TEST_F(Putfile, CarriedContentIsWrittenWithoutAPull) {
  WriteAt(P("src"), 0, "the cloud side's file");
  ::chmod(P("src").c_str(), 0640);
  SetMtime(P("src"), 1300000000, 0);
  const std::string pulled = "what the pull brought";
  std::atomic<int> pulls{0};
  auto fake = std::make_shared<FakeCloud>();
  fake->getfile = [&](const Incoming&, zylrpc::Out& out) {
    ++pulls;
    Outgoing o;
    std::vector<char> st(static_cast<std::size_t>(LZ4_sizeofState()));
    EXPECT_FALSE(zylrpc::CompressBlock(pulled, o.Data.str(), st.data()));
    out.Final(o);
  };
  auto reg = birpc::NewRegistry();
  reg->RegisterService("OffpremRpc", {birpc::Streamed("Getfile", fake, &FakeCloud::Getfile)});
  Peers peers(std::chrono::seconds(120), reg);

  struct Case {
    const char* name;
    std::string carried;
    std::string want;
    int wantPulls;
  };
  const Case cases[] = {
      {"carried content of the described size", "carried, not pulled!!", "carried, not pulled!!", 0},
      {"carried content of another size", "too short", pulled, 1},
      {"nothing carried", "", pulled, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dst = P("dst" + std::to_string(n++));
    pulls = 0;
    Incoming req = UploadRequest(P("src"), dst);
    (*req.Data)[1] = zjson::Bytes(c.carried);
    auto call = peers.cloud().CallMulti("OnpremRpc.Putfile", req);
    Outgoing final;
    zerr::Error err;
    while (auto part = call->Recv())
      if (part->More == -1) err = part->Decode(final);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(final.Error, 0) << final.Message;
    EXPECT_EQ(ReadAll(dst), c.want);
    EXPECT_EQ(pulls.load(), c.wantPulls);
    auto st = Lstat(dst);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
  }
}

TEST_F(Putfile, OffpremSideHasNoPutfile) {
  Peers peers;
  Outgoing o;
  auto err = peers.onprem().Call("OffpremRpc.Putfile", Incoming{}, o);
  EXPECT_EQ(err.text(), "No such function.");
}

}  // namespace
}  // namespace xfer
