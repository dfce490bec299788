// The client end to end: the real zyld (data role, TLS with a test CA), the
// real zylc (on-prem, VPN mode, serving the file system) and a cloud-side
// client in this process, all on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <system_error>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "app/zylrpc/streams.h"
#include "pkg/clib/client.h"
#include "tests/client/harness.h"
#include "tests/client/procs.h"
#include "tests/support/files.h"
#include "tests/support/tls.h"
#include "tests/zylrpc_fileops/mounts.h"

using namespace clienttest;
namespace fs = std::filesystem;

namespace {

using testsupport::WriteFile;
using testsupport::ReadFile;

std::string MakeDir(const char* prefix) {
  std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  std::string t = base + "/" + prefix + "XXXXXX";
  return ::mkdtemp(t.data());
}

// Fills a file of size bytes with pseudo-random data in 1 MiB pieces.
void FillFile(const std::string& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> buf((1 << 20) / 8);
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : buf) w = rng();
    size_t n = static_cast<size_t>(std::min<std::uint64_t>(size - done, 1 << 20));
    ASSERT_EQ(::write(fd, buf.data(), n), static_cast<ssize_t>(n));
    done += n;
  }
  ::close(fd);
}

bool SameContent(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
  }
}

struct stat Lstat(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = MakeDir("zylc-e2e-");
    pki = MakeZyldPki(dir);
    MakeZylcDir(dir, pki.caFile);
    fs::create_directories(dir + "/tree");
    StartServer();
    zylc = StartZylc("the-pair");
    ASSERT_TRUE(WaitFor([&] { return zylc->Count("Connection is Ready") >= 1; })) << zylc->Log();
    gate = std::make_unique<Gate>(port);
    StartCloud(clib::Options{.tick = std::chrono::milliseconds(200)});
  }
  // (Re)starts the cloud-side client through the gate.
  void StartCloud(clib::Options o) {
    cloud.reset();
    auto conf = command::NewClientConfig("127.0.0.1", std::to_string(gate->port()), "", "0", false, "", false,
                                         "the-pair", 10, false);
    conf->Server.Cert = pki.caFile;
    cloud = std::make_unique<LoopClient>(conf, std::move(o));
    cloud->Start();
    ASSERT_TRUE(WaitFor([&] { return cloud->client->State() == "ready"; }));
  }
  void TearDown() override {
    cloud.reset();
    gate.reset();
    zylc.reset();
    server.reset();
    fs::remove_all(dir);
  }
  // Starts zyld; again on its earlier port when it ran before.
  void StartServer() {
    server = testsupport::StartDataZyld(ZYLD_BIN, dir, Env(dir), port);
    ASSERT_TRUE(server->serving()) << server->Log();
    port = server->port();
  }
  std::unique_ptr<Child> StartZylc(const std::string& pair, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {ZYLC_BIN, "--url", "127.0.0.1", "--port", std::to_string(port), "--pair",
                                     pair,     "--VPN", "--debugport", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv, dir + "/zylc", Env(dir + "/zylc"), dir + "/zylc-" + pair + ".log");
  }
  static std::vector<std::string> Env(const std::string& home) { return {"PATH=/usr/bin:/bin", "HOME=" + home}; }
  clib::Client& C() { return *cloud->client; }

  std::string dir;
  testsupport::TestPki pki;
  int port = 0;
  std::unique_ptr<Zyld> server;
  std::unique_ptr<Child> zylc;
  std::unique_ptr<Gate> gate;
  std::unique_ptr<LoopClient> cloud;
};

}  // namespace

TEST_F(EndToEnd, TypedCalls) {
  std::string t = dir + "/tree";
  WriteFile(t + "/file", "hello");
  fs::create_symlink("file", t + "/link");
  std::int64_t cerr = 0;

  std::optional<zylrpc::FileInfo> info;
  std::string target;
  EXPECT_FALSE(C().GetAttrib(t + "/file", info, target, cerr));
  ASSERT_TRUE(info);
  EXPECT_EQ(cerr, 0);
  EXPECT_EQ(info->Size, 5);
  cerr = 0;
  EXPECT_TRUE(C().GetAttrib(t + "/missing", info, target, cerr));  // no data to decode
  EXPECT_NE(cerr, 0);
  EXPECT_FALSE(info);

  struct ReadlinkCase {
    std::string path;
    std::string target;
    size_t entries;
    bool failed;
  } links[] = {{t + "/link", "file", 1, false}, {t + "/file", "", 1, false}, {t + "/missing", "", 0, true}};
  for (const auto& lc : links) {
    SCOPED_TRACE(lc.path);
    std::vector<zylrpc::FileInfo> list;
    cerr = 0;
    EXPECT_FALSE(C().Readlink(lc.path, false, target, list, cerr));
    EXPECT_EQ(list.size(), lc.entries);
    EXPECT_EQ(cerr != 0, lc.failed);
    if (!lc.failed) {
      EXPECT_EQ(target, lc.target);
    }
  }

  fs::create_directories(dir + "/local/newdir");
  ::chmod((dir + "/local/newdir").c_str(), 0750);
  int rc = -2;
  cerr = 0;
  EXPECT_FALSE(C().Mkdir(dir + "/local/newdir", t + "/newdir", rc, cerr));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(cerr, 0);
  EXPECT_TRUE(fs::is_directory(t + "/newdir"));
  cerr = 0;
  EXPECT_FALSE(C().Mkdir(dir + "/local/nothere", t + "/nothere", rc, cerr));  // no call made
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(cerr, 22);  // the code of a failed status of a path

  cerr = 0;
  EXPECT_FALSE(C().RenameFile(t + "/file", t + "/renamed", cerr));
  EXPECT_EQ(cerr, 0);
  EXPECT_EQ(ReadFile(t + "/renamed"), "hello");
  cerr = 0;
  EXPECT_FALSE(C().RenameFile(t + "/newdir", t + "/newdir/inside", cerr));  // refused by the peer
  EXPECT_EQ(cerr, 22);

  // A listing of 120,000 entries comes in parts and arrives whole.
  fs::create_directories(t + "/big");
  for (int i = 0; i < 120000; ++i) {
    int fd = ::open((t + "/big/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ::close(fd);
  }
  std::vector<zylrpc::FileInfoWithLink> list;
  cerr = 0;
  EXPECT_FALSE(C().Readdir(t + "/big", t + "/big", list, cerr));
  EXPECT_EQ(cerr, 0);
  EXPECT_EQ(list.size(), 120000u);
  // A mount point answers 30000 and nothing else.
  cerr = 0;
  EXPECT_FALSE(C().Readdir("/proc", "/proc", list, cerr));
  EXPECT_EQ(cerr, 30000);
  EXPECT_TRUE(list.empty());
}

TEST_F(EndToEnd, LargeFetchAndMissingFile) {
  LogLines log;
  std::string src = dir + "/tree/big.bin", dst = dir + "/fetched.bin";
  FillFile(src, (1000ull << 20) + (3 << 20) + 123);
  std::int64_t cerr = 0;
  EXPECT_FALSE(C().GetfileAsync(src, dst, cerr));
  EXPECT_EQ(cerr, 0);
  EXPECT_TRUE(SameContent(src, dst));
  EXPECT_EQ(log.Count("Calling OnpremRpc.Getfile: " + src + " offset 0\n"), 1);
  EXPECT_EQ(log.Count("Calling OnpremRpc.Getfile: " + src + " offset 1048576000\n"), 1);
  fs::remove(src);
  fs::remove(dst);

  // A missing file: code 22, no error, an empty destination; a directory in
  // the destination's place is replaced.
  fs::create_directories(dst);
  cerr = 0;
  EXPECT_FALSE(C().GetfileAsync(dir + "/tree/missing", dst, cerr));
  EXPECT_EQ(cerr, 22);
  EXPECT_TRUE(fs::is_regular_file(dst));
  EXPECT_EQ(fs::file_size(dst), 0u);
}

// A fetch with a progress: the first answer is told before any block, each
// written count is larger than the last and the last is the file's size;
// what the destination held is not truncated at the start but cut to the
// fetched size at the end. A missing file is never told as answered.
TEST_F(EndToEnd, FetchReportsItsProgress) {
  std::string src = dir + "/tree/prog.bin", dst = dir + "/prog.bin";
  const std::uint64_t size = (9u << 20) + 77;
  FillFile(src, size);
  FillFile(dst, size + (3u << 20));  // longer than what comes
  std::mutex mu;
  std::vector<std::int64_t> seen;
  int answered = 0;
  bool writtenBeforeAnswer = false;
  clib::GetfileProgress progress;
  progress.answered = [&] {
    std::lock_guard lk(mu);
    ++answered;
  };
  progress.written = [&](std::int64_t n) {
    std::lock_guard lk(mu);
    if (answered == 0) writtenBeforeAnswer = true;
    seen.push_back(n);
  };
  std::int64_t cerr = 0;
  EXPECT_FALSE(C().GetfileAsync(src, dst, cerr, &progress));
  EXPECT_EQ(cerr, 0);
  EXPECT_EQ(answered, 1);
  EXPECT_FALSE(writtenBeforeAnswer);
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
  EXPECT_EQ(seen.back(), static_cast<std::int64_t>(size));
  EXPECT_TRUE(SameContent(src, dst));

  answered = 0;
  seen.clear();
  cerr = 0;
  EXPECT_FALSE(C().GetfileAsync(dir + "/tree/missing", dst, cerr, &progress));
  EXPECT_EQ(cerr, 22);
  EXPECT_EQ(answered, 0);
  EXPECT_TRUE(seen.empty());
}

// A fetch whose destination fills up ends at the failed write with its
// code, says nothing of a whole file, and reads no further parts; a fetch
// of the same file into room enough still works on the same client.
TEST_F(EndToEnd, FetchEndsAtAFailedWrite) {
  fopstest::MountDir m;
  if (m.root().empty()) GTEST_SKIP() << "no temporary directory";
  if (auto why = m.Tmpfs("small"); !why.empty()) GTEST_SKIP() << why;
  LogLines log;
  std::string src = dir + "/tree/mid.bin", dst = m / "small/fetched.bin";
  FillFile(src, 80u << 20);  // more than the 64 MiB file system holds
  std::int64_t cerr = 0;
  EXPECT_FALSE(C().GetfileAsync(src, dst, cerr));
  EXPECT_EQ(cerr, 22);
  EXPECT_EQ(log.Matching("Error writing file " + dst + " ").size(), 1u);
  EXPECT_EQ(log.Count("Wrote file " + dst + " asynchronously in total"), 0);
  EXPECT_LT(fs::file_size(dst), 80u << 20);

  fs::remove(dst);
  std::string roomy = dir + "/fetched.bin";
  cerr = 0;
  EXPECT_FALSE(C().GetfileAsync(src, roomy, cerr));
  EXPECT_EQ(cerr, 0);
  EXPECT_TRUE(SameContent(src, roomy));
  EXPECT_EQ(log.Count("Wrote file " + roomy + " asynchronously in total 80 chunks 83886080 size"), 1);
}

// A fetch started while no thread can be made (here: every new thread
// would need more stack than the address space has) writes its blocks
// itself rather than failing or throwing, and a write that fails there
// still ends the fetch with its code and without the closing line.
TEST_F(EndToEnd, FetchWithoutASpareThread) {
  LogLines log;
  fopstest::MountDir m;
  bool small = !m.root().empty() && m.Tmpfs("small").empty();
  std::string src = dir + "/tree/nothread.bin", dst = dir + "/nothread.bin", full = m / "small/nothread.bin";
  const std::uint64_t size = small ? 80u << 20 : (3u << 20) + 77;  // more than the small file system holds
  FillFile(src, size);
  pthread_attr_t old, huge;
  ASSERT_EQ(pthread_getattr_default_np(&old), 0);
  ASSERT_EQ(pthread_getattr_default_np(&huge), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 48), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  std::int64_t cerr = -1, fullCerr = -1;
  zerr::Error err, fullErr;
  bool threw = false;
  try {
    err = C().GetfileAsync(src, dst, cerr);
    if (small) fullErr = C().GetfileAsync(src, full, fullCerr);
  } catch (const std::system_error&) {
    threw = true;
  }
  EXPECT_EQ(pthread_setattr_default_np(&old), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&old);
  ASSERT_FALSE(threw);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(cerr, 0);
  EXPECT_TRUE(SameContent(src, dst));
  EXPECT_EQ(log.Count("Wrote file " + dst + " asynchronously in total " + std::to_string((size + (1u << 20) - 1) >> 20) +
                      " chunks " + std::to_string(size) + " size"),
            1);
  if (!small) return;
  EXPECT_FALSE(fullErr) << fullErr.text();
  EXPECT_EQ(fullCerr, 22);
  EXPECT_EQ(log.Matching("Error writing file " + full + " ").size(), 1u);
  EXPECT_EQ(log.Count("Wrote file " + full + " asynchronously in total"), 0);
}

TEST_F(EndToEnd, UploadsAndWriteThroughStream) {
  std::string local = dir + "/local", t = dir + "/tree";
  fs::create_directories(local + "/d");
  ::chmod((local + "/d").c_str(), 0751);
  WriteFile(local + "/f", std::string(3 << 20, 'x') + "tail");
  ::chmod((local + "/f").c_str(), 0640);
  fs::create_symlink("f", local + "/l");
  timeval tv[2] = {{1600000000, 0}, {1600000123, 0}};
  ::utimes((local + "/f").c_str(), tv);
  ::utimes((local + "/d").c_str(), tv);

  for (const char* name : {"d", "l", "f"}) {
    SCOPED_TRACE(name);
    std::int64_t cerr = 0;
    EXPECT_FALSE(C().PutfileAsync(local + "/" + name, t + "/" + name, nullptr, cerr));
    EXPECT_EQ(cerr, 0);
    auto a = Lstat(local + "/" + name), b = Lstat(t + "/" + name);
    EXPECT_EQ(a.st_mode, b.st_mode);
    if (S_ISREG(a.st_mode)) {
      EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    }
  }
  EXPECT_EQ(fs::read_symlink(t + "/l"), "f");
  EXPECT_TRUE(SameContent(local + "/f", t + "/f"));

  // A write-back that fails on the on-prem side (its parent is a file)
  // reports a code, never success.
  std::int64_t cerr = 0;
  EXPECT_FALSE(C().PutfileAsync(local + "/f", t + "/f/below", nullptr, cerr));
  EXPECT_NE(cerr, 0);

  // A stream with its blocks out of order arrives whole, with mode and time.
  std::string s = local + "/s";
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  WriteFile(s, data);
  ::chmod(s.c_str(), 0604);
  ::utimes(s.c_str(), tv);
  std::int64_t stream = 0;
  cerr = 0;
  ASSERT_FALSE(C().PutfileAsync(s, t + "/s", &stream, cerr));
  ASSERT_GE(stream, 1);
  const size_t mib = 1 << 20;
  for (size_t off : {2 * mib, size_t(0), mib})
    EXPECT_EQ(C().StreamWrite(stream, std::string_view(data).substr(off, mib), static_cast<std::int64_t>(off), cerr), 0);
  EXPECT_FALSE(C().CloseStream(stream, s, cerr));
  EXPECT_EQ(cerr, 0);
  EXPECT_EQ(ReadFile(t + "/s"), data);
  EXPECT_EQ(Lstat(t + "/s").st_mode, Lstat(s).st_mode);
  EXPECT_EQ(Lstat(t + "/s").st_mtim.tv_sec, 1600000123);
}

// A stream whose on-prem side cannot open its destination, with a queue of
// one part that the failed pull never drains: the close still returns, with
// a code.
TEST_F(EndToEnd, StreamThatFailsOnPremClosesWithACode) {
  zylrpc::SetMaxChannel(1);
  std::string s = dir + "/one";
  WriteFile(s, std::string(1 << 20, 'y'));
  std::int64_t stream = 0, cerr = 0;
  ASSERT_FALSE(C().PutfileAsync(s, dir + "/tree/no/such/dir/one", &stream, cerr));
  ASSERT_GE(stream, 1);
  EXPECT_EQ(C().StreamWrite(stream, std::string(1 << 20, 'y'), 0, cerr), 0);
  EXPECT_FALSE(C().CloseStream(stream, s, cerr));
  EXPECT_NE(cerr, 0);
}

// A stream that cannot be closed properly (its local file is gone or has
// moved, so its attributes cannot be read) or that its writer leaves unused
// still ends: the on-prem side closes its file and reports the stream
// incomplete, and no thread, descriptor or table entry stays behind on
// either side.
TEST_F(EndToEnd, StreamsThatCannotCloseStillEnd) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle;
    std::function<void(const std::string&)> mutate;  // on the local file, before the close
    bool close;                                        // false: left to the idle limit
  } cases[] = {
      {"unlinked", std::chrono::hours(1), [](const std::string& p) { ::unlink(p.c_str()); }, true},
      {"renamed", std::chrono::hours(1), [](const std::string& p) { ::rename(p.c_str(), (p + ".moved").c_str()); },
       true},
      {"left open", std::chrono::milliseconds(1500), [](const std::string&) {}, false},
  };
  const std::string zpid = std::to_string(zylc->pid());
  auto tableSize = [] {
    std::shared_lock lk(zylrpc::StreamMu);
    return zylrpc::StreamCh.size();
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartCloud(clib::Options{.tick = std::chrono::milliseconds(200), .streamIdle = c.idle});
    // Settled counts before the stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int zFds = OpenFds(zpid), zThreads = Threads(zpid), myFds = OpenFds(), myThreads = Threads();
    const std::size_t entries = tableSize();

    std::string s = dir + "/local-" + std::to_string(++n), remote = dir + "/tree/stream-" + std::to_string(n);
    WriteFile(s, std::string(1 << 20, 'z'));
    std::int64_t stream = 0, cerr = 0;
    ASSERT_FALSE(C().PutfileAsync(s, remote, &stream, cerr));
    ASSERT_GE(stream, 1);
    EXPECT_EQ(C().StreamWrite(stream, std::string(1 << 20, 'z'), 0, cerr), 0);
    EXPECT_EQ(cerr, 0);
    // The on-prem side holds the destination open while the stream lives.
    EXPECT_TRUE(WaitFor([&] { return OpenFds(zpid) > zFds; }));
    EXPECT_EQ(tableSize(), entries + 1);
    c.mutate(s);
    if (c.close) {
      EXPECT_FALSE(C().CloseStream(stream, s, cerr));
      EXPECT_NE(cerr, 0);
    } else {
      LogLines log;
      EXPECT_TRUE(WaitFor([&] { return log.Count("stream " + std::to_string(stream) + " of " + s + " unused for") == 1; }));
      // Its writer's close, when it comes, reports the loss.
      cerr = 0;
      EXPECT_FALSE(C().CloseStream(stream, s, cerr));
      EXPECT_NE(cerr, 0);
    }
    EXPECT_TRUE(WaitFor([&] {
      return zylc->Count("ERROR: PutstreamAsync " + remote + " the stream ended without its attribute part") == 1;
    })) << zylc->Log();
    EXPECT_TRUE(WaitFor([&] { return tableSize() == entries; }));
    EXPECT_TRUE(WaitFor([&] { return OpenFds(zpid) <= zFds; }))
        << OpenFds(zpid) << " fds on the on-prem side, " << zFds << " before";
    EXPECT_TRUE(WaitFor([&] { return OpenFds() <= myFds; })) << OpenFds() << " fds here, " << myFds << " before";
    // The thread that served a request (the on-prem side's stream, this
    // side's pull of its blocks) waits for the next one for the endpoint's
    // idle time (30 s) before it ends: the threads are counted past that.
    EXPECT_TRUE(WaitFor([&] { return Threads(zpid) <= zThreads; }, std::chrono::seconds(60)))
        << Threads(zpid) << " threads on the on-prem side, " << zThreads << " before";
    EXPECT_TRUE(WaitFor([&] { return Threads() <= myThreads; }, std::chrono::seconds(60)))
        << Threads() << " threads here, " << myThreads << " before";
    // The blocks written arrived; the number is gone.
    EXPECT_EQ(ReadFile(remote), std::string(1 << 20, 'z'));
    cerr = 0;
    EXPECT_EQ(C().StreamWrite(stream, "late", 0, cerr), 0);
    EXPECT_EQ(cerr, -1);
  }
}

TEST_F(EndToEnd, PendingCallAcrossReconnectionAndHubRestart) {
  WriteFile(dir + "/tree/file", "x");
  auto attrib = [&](std::int64_t& cerr) {
    std::optional<zylrpc::FileInfo> info;
    std::string target;
    return C().GetAttrib(dir + "/tree/file", info, target, cerr);
  };
  // The cloud client loses its connection; a call made meanwhile waits for
  // "ready" and completes after the redial.
  gate->Shut();
  ASSERT_TRUE(WaitFor([&] { return C().State() != "ready"; }));
  std::int64_t cerr = -7;
  zerr::Error err = zerr::Error::Msg("not yet");
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    err = attrib(cerr);
    returned = true;
  });
  // Still waiting while no connection can be made.
  ASSERT_TRUE(WaitFor([&] { return cloud->client->State() == "reconnect"; }));
  EXPECT_FALSE(returned);
  gate->Open();
  caller.join();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(cerr, 0);

  // The hub goes away and comes back on the same port: both clients return
  // to "ready" and calls go through again.
  int readyBefore = zylc->Count("Connection is Ready");
  server->Signal(SIGKILL);
  server->Wait();
  ASSERT_TRUE(WaitFor([&] { return C().State() != "ready"; }));
  StartServer();
  ASSERT_TRUE(WaitFor([&] { return zylc->Count("Connection is Ready") > readyBefore; }));
  ASSERT_TRUE(WaitFor([&] { return C().State() == "ready"; }));
  cerr = -7;
  EXPECT_FALSE(attrib(cerr));
  EXPECT_EQ(cerr, 0);
}

TEST_F(EndToEnd, ZylcEndsByPairAndInterrupt) {
  auto wrong = StartZylc("wrong-pair");
  EXPECT_EQ(wrong->Wait(), 1);
  EXPECT_EQ(wrong->Count("Received auth failure. Incorrect pair authorization. Exiting"), 1) << wrong->Log();
  zylc->Signal(SIGINT);
  EXPECT_EQ(zylc->Wait(), 0);
  EXPECT_EQ(zylc->Count("interrupt"), 1);
}
