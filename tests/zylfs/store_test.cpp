// The cache store and the read path against a stand-in for the on-prem
// side (the export's remote operations replaced by a table in memory):
// records, placeholders, the on-demand fetch, record locks between
// processes, markers, the epoch and backup-level files, and names and
// links that must not take the cache outside its roots.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "fsal/cache/capi.h"
#include "fsal/cache/context.h"
#include "fsal/cache/fetch.h"
#include "fsal/cache/lookup.h"
#include "fsal/cache/namespace.h"
#include "fsal/cache/record.h"
#include "fsal/cache/store.h"
#include "pkg/clib/client.h"
#include "tests/support/fds.h"
#include "tests/support/loglines.h"
#include "tests/support/tls.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"
#include "tests/zylfs/fixtures.h"

namespace fs = std::filesystem;
using namespace cache;

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// ---- the stand-in on-prem side -------------------------------------------------------

struct RemoteEntry {
  struct stat st {};
  std::string content;
  std::string target;  // of a link
};

struct FakeRemote {
  std::mutex mu;
  std::map<std::string, RemoteEntry> entries;
  int getattrResult = 0;  // non-zero: every getattr answers it
  int getfileResult = 0;  // non-zero: every getfile answers it
  int getattrCalls = 0;
  int getfileCalls = 0;
  std::string lastDst;
  std::function<int(const char* dst)> hook;  // set: answers getfile instead
  // set: answers getfile instead, told of the caller's progress (may be null)
  std::function<int(const char* dst, const clib::GetfileProgress* progress)> progressHook;
  std::function<int()> getattrHook;          // set: answers getattr instead
};
FakeRemote* remote = nullptr;

int fakeGetattr(const char*, const char* path, struct stat* st, char*, void*) {
  if (remote->getattrHook) {
    {
      std::lock_guard lk(remote->mu);
      ++remote->getattrCalls;
    }
    return remote->getattrHook();
  }
  std::lock_guard lk(remote->mu);
  ++remote->getattrCalls;
  if (remote->getattrResult) return remote->getattrResult;
  auto it = remote->entries.find(path);
  if (it == remote->entries.end()) return 22;
  *st = it->second.st;
  return 0;
}
int fakeGetfile(const char* path, const char* dst, void* progress, int) {
  if (remote->progressHook) {
    {
      std::lock_guard lk(remote->mu);
      ++remote->getfileCalls;
    }
    return remote->progressHook(dst, static_cast<const clib::GetfileProgress*>(progress));
  }
  if (remote->hook) {
    {
      std::lock_guard lk(remote->mu);
      ++remote->getfileCalls;
    }
    return remote->hook(dst);
  }
  std::lock_guard lk(remote->mu);
  ++remote->getfileCalls;
  remote->lastDst = dst;
  if (remote->getfileResult) return remote->getfileResult;
  auto it = remote->entries.find(path);
  if (it == remote->entries.end()) return 2;
  // As the client does: replace what is there, follow nothing else.
  int fd = ::open(dst, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 13;
  bool ok = ::write(fd, it->second.content.data(), it->second.content.size()) ==
            static_cast<ssize_t>(it->second.content.size());
  ::close(fd);
  return ok ? 0 : 5;
}
int fakeReadlink(const char* path, char* buf, size_t len) {
  std::lock_guard lk(remote->mu);
  auto it = remote->entries.find(path);
  if (it == remote->entries.end()) return 22;
  std::strncpy(buf, it->second.target.c_str(), len);
  return 0;
}

struct stat FileStat(std::int64_t size, mode_t mode = 0100644, std::int64_t mtime = 1700000000) {
  return zylfstest::Attrs(mode, size, mtime);
}
struct stat DirStat() { return FileStat(4096, 040755); }


CacheStatRecord::Bytes RecordBytes(const std::string& path) {
  CacheStatRecord::Bytes b{};
  std::string s = ReadFile(path);
  EXPECT_EQ(s.size(), b.size()) << path;
  std::memcpy(b.data(), s.data(), std::min(s.size(), b.size()));
  return b;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    remote = &fake;
    dir = testsupport::MakeTempDir("zylfs-store-");
    Params p;
    p.Cache_Dir = dir + "/cache";
    p.Upload_Enable = true;
    p.Local_UserId = static_cast<std::int32_t>(::getuid());
    p.Local_GroupId = static_cast<std::int32_t>(::getgid());
    ex = NewExport(p);
    ASSERT_EQ(InitCache(*ex), 0);
    ex->ops.getattr = fakeGetattr;
    ex->ops.getattr2 = fakeGetattr;
    ex->ops.getfile = fakeGetfile;
    ex->ops.readlink = fakeReadlink;
    ex->logpath = nullptr;
    fake.entries["/proj"] = {DirStat(), "", ""};
  }
  void TearDown() override {
    remote = nullptr;
    fs::remove_all(dir);
  }
  // The export's root is data/proj; its entries are fetched on lookup.
  void OpenExport() {
    ASSERT_EQ(LookupExportRoot(*ex, (ex->dataRoot + "/proj").c_str()), 0);
    ASSERT_TRUE(fs::is_directory(ex->dataRoot + "/proj"));
    WriteFile(ex->metaRoot + "/proj/zylvanta.mstat", "h");
  }
  void AddFile(const std::string& entry, const std::string& content, mode_t mode = 0100644) {
    fake.entries[entry] = {FileStat(static_cast<std::int64_t>(content.size()), mode), content, ""};
  }
  std::string Data(const std::string& entry) { return ex->dataRoot + entry; }
  std::string Rec(const std::string& entry) { return ex->metaRoot + entry + ".stat"; }

  testsupport::FdCheck fds;  // first: made before and gone after all else here
  FakeRemote fake;
  std::string dir;
  std::unique_ptr<Export> ex;
};

}  // namespace

TEST_F(Store, LookupRecordsThenOpenFetches) {
  OpenExport();
  AddFile("/proj/a.txt", "the on-prem content");
  ASSERT_EQ(LookupName(*ex, Data("/proj").c_str(), "a.txt"), 0);
  // A placeholder of the remote size, recorded remote and remote, no sync time.
  CacheStatRecord r;
  ASSERT_TRUE(ReadMetafile(*ex, "/proj/a.txt", r));
  EXPECT_EQ(r.Origin, REMOTE);
  EXPECT_EQ(r.CurrentLocation, REMOTE);
  EXPECT_EQ(r.SyncTime, 0u);
  EXPECT_EQ(fs::file_size(Data("/proj/a.txt")), 19u);
  EXPECT_EQ(fake.getfileCalls, 0);

  int wt = -1;
  ASSERT_EQ(EnsureCached(*ex, Data("/proj/a.txt").c_str(), false, &wt), 0);
  EXPECT_EQ(wt, 0);
  EXPECT_EQ(ReadFile(Data("/proj/a.txt")), "the on-prem content");
  auto b = RecordBytes(Rec("/proj/a.txt"));
  EXPECT_EQ(b[20], 2);  // CurrentLocation LOCAL
  EXPECT_EQ(b[21] | b[22] | b[23], 0);
  std::string epoch = ReadFile(ex->epochFile);
  ASSERT_EQ(epoch.size(), 8u);
  EXPECT_EQ(std::memcmp(b.data() + 24, epoch.data(), 8), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(Data("/proj/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A current record is served without another transfer.
  ASSERT_EQ(EnsureCached(*ex, Data("/proj/a.txt").c_str(), false, nullptr), 0);
  EXPECT_EQ(fake.getfileCalls, 1);
}

TEST_F(Store, UnknownNameWithoutFetchMarkerStaysUnknown) {
  ASSERT_EQ(LookupExportRoot(*ex, (ex->dataRoot + "/proj").c_str()), 0);
  AddFile("/proj/a.txt", "x");
  int before = fake.getattrCalls;
  EXPECT_EQ(LookupName(*ex, Data("/proj").c_str(), "a.txt"), 0);
  EXPECT_EQ(fake.getattrCalls, before);
  EXPECT_FALSE(fs::exists(Rec("/proj/a.txt")));
  EXPECT_FALSE(fs::exists(Data("/proj/a.txt")));
}

TEST_F(Store, FetchFailuresReachTheCaller) {
  OpenExport();
  AddFile("/proj/a.txt", "abc");
  ASSERT_EQ(LookupName(*ex, Data("/proj").c_str(), "a.txt"), 0);
  struct Case {
    const char* name;
    int answer;
    int want;
    const char* line;
  } cases[] = {
      {"budget spent", 10006, -10006, "Transport Layer Timeout"},
      {"on-prem error", 13, -5, "Error fetching file /proj/a.txt, error : 13"},
      {"no client", -1, -5, "Error fetching file /proj/a.txt, error : -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogLines lines;
    fake.getfileResult = c.answer;
    EXPECT_EQ(EnsureCached(*ex, Data("/proj/a.txt").c_str(), false, nullptr), c.want);
    EXPECT_EQ(lines.Count(c.line), 1);
    CacheStatRecord r;
    ASSERT_TRUE(ReadMetafile(*ex, "/proj/a.txt", r));
    EXPECT_EQ(r.CurrentLocation, REMOTE);  // never presented as cached
  }
}

TEST_F(Store, NamesThatWouldLeaveTheCacheAreRefused) {
  OpenExport();
  struct Case {
    std::string name;
    bool safe;
  } names[] = {{"a", true},      {"..", false},        {".", false},  {"a/b", false},
               {"", false},      {std::string("a\0b", 3), false},     {"...", true}, {".hidden", true}};
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeName(c.name), c.safe);
  }
  struct PathCase {
    std::string entry;
    bool safe;
  } paths[] = {{"", true},          {"/a/b", true},      {"//a//b/", true}, {"/a/../b", false},
               {"/..", false},      {"a/b", false},      {std::string("/a\0/b", 5), false}};
  for (const auto& c : paths) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(SafeEntryPath(c.entry), c.safe);
  }
  // Resolution never yields a path above the data root, whatever the
  // directory or the name.
  struct Resolve {
    std::string dir;
    const char* name;
    std::optional<std::string> want;
  } resolves[] = {
      {Data("/proj"), "a.txt", "/proj/a.txt"},
      {Data("/proj"), "..", std::nullopt},
      {Data("/proj"), "../../etc", std::nullopt},
      {Data("/proj/../../x"), nullptr, std::nullopt},
      {ex->dataRoot + "2/proj", nullptr, std::nullopt},  // beside the root, not below it
      {"/etc", "passwd", std::nullopt},
      {Data("/proj/"), nullptr, "/proj"},
      {ex->dataRoot, nullptr, ""},
  };
  for (const auto& c : resolves) {
    SCOPED_TRACE(c.dir + " " + (c.name ? c.name : "(null)"));
    EXPECT_EQ(ResolvedPath(*ex, c.dir.c_str(), c.name), c.want);
  }
  // A lookup of such a name asks nothing and records nothing.
  int before = fake.getattrCalls;
  EXPECT_EQ(LookupName(*ex, Data("/proj").c_str(), ".."), 0);
  EXPECT_EQ(fake.getattrCalls, before);
}

TEST_F(Store, NamesTheLayoutCannotHoldAreSkipped) {
  OpenExport();
  std::string longName(251, 'n');
  std::string fits(250, 'n');
  AddFile("/proj/x", "file x");
  fake.entries["/proj/x.stat"] = {DirStat(), "", ""};
  fake.entries["/proj/zylvanta.nstat"] = {DirStat(), "", ""};
  AddFile("/proj/" + longName, "long");
  AddFile("/proj/" + fits, "fits");
  ASSERT_EQ(LookupName(*ex, Data("/proj").c_str(), "x"), 0);
  ASSERT_TRUE(fs::is_regular_file(Rec("/proj/x")));
  struct Case {
    std::string name;
    bool recorded;
  } cases[] = {
      {"x.stat", false},         // a directory whose meta directory would be x's record
      {"zylvanta.nstat", false},  // a directory named like a marker
      {longName, false},         // its record's name would be too long
      {fits, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    testsupport::LogLines lines;
    EXPECT_EQ(LookupName(*ex, Data("/proj").c_str(), c.name.c_str()), 0);
    EXPECT_EQ(lines.Count("Skipping /proj/" + c.name), c.recorded ? 0 : 1);
    EXPECT_EQ(fs::exists(Data("/proj/" + c.name)), c.recorded);
  }
  // x's record is what it was, and no directory took its place.
  EXPECT_TRUE(fs::is_regular_file(Rec("/proj/x")));
  // The marker stays a marker: no directory was made of it.
  EXPECT_FALSE(fs::exists(ex->metaRoot + "/proj/zylvanta.nstat"));
}

TEST_F(Store, LinksInTheTreeAreNeverFollowed) {
  OpenExport();
  std::string outside = dir + "/outside";
  fs::create_directories(outside);
  WriteFile(outside + "/target", "keep me");

  // A data directory replaced by a link to elsewhere: nothing is written
  // through it.
  fs::create_directories(ex->metaRoot + "/proj/evil");
  WriteFile(ex->metaRoot + "/proj/evil/zylvanta.mstat", "h");
  fs::create_directory_symlink(outside, Data("/proj/evil"));
  AddFile("/proj/evil/target", "overwritten");
  AddFile("/proj/evil/new", "planted");
  EXPECT_EQ(LookupName(*ex, Data("/proj/evil").c_str(), "new"), 0);
  EXPECT_EQ(LookupName(*ex, Data("/proj/evil").c_str(), "target"), 0);
  EXPECT_EQ(EnsureCached(*ex, Data("/proj/evil/target").c_str(), false, nullptr), -5);
  EXPECT_EQ(ReadFile(outside + "/target"), "keep me");
  EXPECT_FALSE(fs::exists(outside + "/new"));

  // A data file replaced by a link: the fetch replaces the link, the file
  // it pointed at is untouched.
  AddFile("/proj/b.txt", "fetched");
  ASSERT_EQ(LookupName(*ex, Data("/proj").c_str(), "b.txt"), 0);
  fs::remove(Data("/proj/b.txt"));
  fs::create_symlink(outside + "/target", Data("/proj/b.txt"));
  ASSERT_EQ(EnsureCached(*ex, Data("/proj/b.txt").c_str(), false, nullptr), 0);
  EXPECT_FALSE(fs::is_symlink(Data("/proj/b.txt")));
  EXPECT_EQ(ReadFile(Data("/proj/b.txt")), "fetched");
  EXPECT_EQ(ReadFile(outside + "/target"), "keep me");

  // A link that takes the data file's place while the transfer starts (a
  // client of the export racing the fetch): the transfer writes the file
  // that was there, not the file the link leads to, and the entry is not
  // marked local.
  AddFile("/proj/c.txt", "fetched");
  ASSERT_EQ(LookupName(*ex, Data("/proj").c_str(), "c.txt"), 0);
  fake.hook = [&](const char* dst) {
    fs::remove(Data("/proj/c.txt"));
    fs::create_symlink(outside + "/target", Data("/proj/c.txt"));
    int fd = ::open(dst, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 13;
    bool ok = ::write(fd, "fetched", 7) == 7;
    ::close(fd);
    return ok ? 0 : 5;
  };
  EXPECT_EQ(EnsureCached(*ex, Data("/proj/c.txt").c_str(), false, nullptr), -5);
  fake.hook = nullptr;
  EXPECT_EQ(ReadFile(outside + "/target"), "keep me");
  CacheStatRecord cr;
  ASSERT_TRUE(ReadMetafile(*ex, "/proj/c.txt", cr));
  EXPECT_EQ(cr.CurrentLocation, REMOTE);

  // A record path through a link in the meta tree is not read.
  fs::create_directory_symlink(outside, ex->metaRoot + "/proj/linked");
  WriteFile(outside + "/f.stat", std::string(184, '\x02'));
  CacheStatRecord r;
  EXPECT_FALSE(ReadMetafile(*ex, "/proj/linked/f", r));
  // Nor are the markers and records of a meta directory that is a link
  // looked at by a lookup in it: nothing is asked of the on-prem side and
  // nothing is written where the link leads.
  WriteFile(outside + "/zylvanta.mstat", "h");
  AddFile("/proj/linked/g", "remote");
  int asked = fake.getattrCalls;
  EXPECT_EQ(LookupName(*ex, Data("/proj/linked").c_str(), "g"), 0);
  EXPECT_EQ(LookupName(*ex, Data("/proj/linked").c_str(), "f"), 0);
  EXPECT_EQ(fake.getattrCalls, asked);
  EXPECT_FALSE(fs::exists(outside + "/g.stat"));
  EXPECT_EQ(ReadFile(outside + "/f.stat"), std::string(184, '\x02'));

  // A remote link entry becomes a link in the data tree, never followed.
  fake.entries["/proj/l"] = {FileStat(6, 0120777), "", outside + "/target"};
  ASSERT_EQ(LookupName(*ex, Data("/proj").c_str(), "l"), 0);
  EXPECT_TRUE(fs::is_symlink(Data("/proj/l")));
  EXPECT_EQ(fs::read_symlink(Data("/proj/l")), outside + "/target");
  EXPECT_EQ(ReadFile(outside + "/target"), "keep me");
}

// A record lock held by another process is not waited for: the reader
// finds no record, the fetch fails with -1.
TEST_F(Store, LockNotGrantedAtOnceReadsAsNoRecord) {
  OpenExport();
  AddFile("/proj/a.txt", "abc");
  ASSERT_EQ(LookupName(*ex, Data("/proj").c_str(), "a.txt"), 0);
  CacheStatRecord r;
  ASSERT_TRUE(ReadMetafile(*ex, "/proj/a.txt", r));

  struct Case {
    const char* name;
    short type;
    off_t len;
    bool readable;  // by ReadMetafile while held
  } cases[] = {
      {"writer's exclusive lock", F_WRLCK, kExclusiveLockLen, false},
      {"reader's shared lock", F_RDLCK, kSharedLockLen, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::string rec = Rec("/proj/a.txt");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(release[1]);  // so that the parent's close is seen as the end
      int fd = ::open(rec.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = c.type;
      fl.l_whence = SEEK_SET;
      fl.l_len = c.len;
      char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0) ? 1 : 0;
      (void)!::write(held[1], &ok, 1);
      char x;
      (void)!::read(release[0], &x, 1);
      ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(held[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(ReadMetafile(*ex, "/proj/a.txt", r), c.readable);
    // Any lock of the other process keeps the fetch's exclusive lock out.
    EXPECT_EQ(GetRemoteFile(*ex, "/proj/a.txt", false, false, fake.entries["/proj/a.txt"].st), kLockNotGranted);
    EXPECT_EQ(fake.getfileCalls, 0);
    if (!c.readable) {
      EXPECT_EQ(EnsureCached(*ex, Data("/proj/a.txt").c_str(), false, nullptr), kLockNotGranted);
    }
    ::close(release[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(held[0]);
    ::close(held[1]);
    ::close(release[0]);
    EXPECT_TRUE(ReadMetafile(*ex, "/proj/a.txt", r));
  }
  EXPECT_EQ(EnsureCached(*ex, Data("/proj/a.txt").c_str(), false, nullptr), 0);
  EXPECT_EQ(ReadFile(Data("/proj/a.txt")), "abc");
}

// Two NFS worker threads open one remote file at once. The first one's
// transfer stalls after half the content until the second open waits for
// it, then writes on and fails. The second open never fetches alongside
// the first (transfers never overlap) and never reads "no record": it
// waits, then decides on what the first left and fetches the whole file.
// A record that says the content is local always describes the whole
// content.
TEST_F(Store, ConcurrentFetchesOfOneFileNeverLeaveAPartialFileMarkedLocal) {
  OpenExport();
  const std::string content = "the whole content of the file";
  AddFile("/proj/a.txt", content);
  ASSERT_EQ(LookupName(*ex, Data("/proj").c_str(), "a.txt"), 0);

  std::promise<void> firstInFetch;
  std::atomic<int> calls{0}, inside{0}, overlapped{0};
  fake.hook = [&](const char* dst) -> int {
    if (inside.fetch_add(1) > 0) overlapped.fetch_add(1);
    int fd = ::open(dst, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 13;
    int result = 5;
    if (calls.fetch_add(1) > 0) {  // a later transfer runs to its end
      result = ::pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()) ? 0 : 5;
    } else {
      size_t half = content.size() / 2;
      (void)!::pwrite(fd, content.data(), half, 0);
      firstInFetch.set_value();
      // Bounded: the second open reaches the gate of this entry.
      testsupport::WaitFor([] { return LookupsWaiting() > 0; }, std::chrono::seconds(20));
      (void)!::pwrite(fd, "##", 2, static_cast<off_t>(half));
    }
    ::close(fd);
    inside.fetch_sub(1);
    return result;  // the first: the connection broke
  };

  int first = 0, second = 0;
  std::thread t([&] { first = EnsureCached(*ex, Data("/proj/a.txt").c_str(), false, nullptr); });
  ASSERT_EQ(firstInFetch.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::thread t2([&] { second = EnsureCached(*ex, Data("/proj/a.txt").c_str(), false, nullptr); });
  t.join();
  t2.join();

  EXPECT_EQ(first, -5);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(overlapped.load(), 0);
  EXPECT_EQ(fake.getfileCalls, 2);
  CacheStatRecord r;
  ASSERT_TRUE(ReadMetafile(*ex, "/proj/a.txt", r));
  EXPECT_EQ(r.CurrentLocation, LOCAL);
  EXPECT_EQ(ReadFile(Data("/proj/a.txt")), content);
}

// Eight worker threads open one uncached file at once: one transfer, and
// every open succeeds on the whole content (none is refused or told to try
// again because another holds the record).
TEST_F(Store, ConcurrentOpensOfOneFileFetchItOnce) {
  OpenExport();
  std::string content(200000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 % 251);
  AddFile("/proj/big.bin", content);
  ASSERT_EQ(LookupName(*ex, Data("/proj").c_str(), "big.bin"), 0);
  std::promise<void> go;
  auto started = go.get_future().share();
  std::vector<std::future<int>> opens;
  for (int i = 0; i < 8; ++i)
    opens.push_back(std::async(std::launch::async, [&] {
      started.wait();
      return EnsureCached(*ex, Data("/proj/big.bin").c_str(), false, nullptr);
    }));
  go.set_value();
  for (auto& o : opens) EXPECT_EQ(o.get(), 0);
  EXPECT_EQ(fake.getfileCalls, 1);
  EXPECT_EQ(ReadFile(Data("/proj/big.bin")), content);
}

// A file fetched before changes on-prem and is fetched again; the transfer
// breaks after it has replaced part of the content. The record no longer
// says the content is local, so that nothing takes the part for the file.
TEST_F(Store, RefetchBrokenHalfWayLeavesNoLocalRecord) {
  OpenExport();
  AddFile("/proj/r.txt", "first version");
  ASSERT_EQ(LookupName(*ex, Data("/proj").c_str(), "r.txt"), 0);
  ASSERT_EQ(EnsureCached(*ex, Data("/proj/r.txt").c_str(), false, nullptr), 0);
  fake.entries["/proj/r.txt"] = {FileStat(14, 0100644, 1700000100), "second version", ""};
  ex->syncTime += 7;
  fake.hook = [](const char* dst) -> int {
    int fd = ::open(dst, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 13;
    (void)!::write(fd, "second", 6);
    ::close(fd);
    return 5;  // the connection broke
  };
  EXPECT_EQ(EnsureCached(*ex, Data("/proj/r.txt").c_str(), false, nullptr), -5);
  CacheStatRecord r;
  ASSERT_TRUE(ReadMetafile(*ex, "/proj/r.txt", r));
  EXPECT_NE(r.CurrentLocation, LOCAL);
}

// A stand-in transfer that writes the first half of the content, reports
// it, and waits for the test before it writes the rest (or fails, as a
// broken connection).
struct HalfThenWait {
  std::string content;
  int endResult = 0;  // the second half is written only when 0
  std::promise<void> halfWritten, release;
  std::shared_future<void> released = release.get_future().share();

  int operator()(const char* dst, const clib::GetfileProgress* progress) {
    if (!progress) return 5;  // the transfer must be told where it stands
    // As the client does with a progress: what is there stays until cut.
    int fd = ::open(dst, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 13;
    size_t half = content.size() / 2;
    bool ok = ::pwrite(fd, content.data(), half, 0) == static_cast<ssize_t>(half);
    progress->answered();
    progress->written(static_cast<std::int64_t>(half));
    halfWritten.set_value();
    released.wait();
    if (ok && endResult == 0) {
      ok = ::pwrite(fd, content.data() + half, content.size() - half, static_cast<off_t>(half)) ==
           static_cast<ssize_t>(content.size() - half);
      if (ok) progress->written(static_cast<std::int64_t>(content.size()));
    }
    ::close(fd);
    return !ok ? 5 : endResult;
  }
};

// Opens the entry (its data file at dst) with a fetch that writes the first
// half of content and waits for the test's release; null when the open
// fails. Returns once the half is written.
std::shared_ptr<HalfThenWait> OpenFetchingHalf(FakeRemote& fake, Export& ex, const std::string& dst,
                                               std::string content, int endResult = 0) {
  auto transfer = std::make_shared<HalfThenWait>();
  transfer->content = std::move(content);
  transfer->endResult = endResult;
  fake.progressHook = [transfer](const char* d, const clib::GetfileProgress* p) { return (*transfer)(d, p); };
  auto halfWritten = transfer->halfWritten.get_future();
  if (EnsureCached(ex, dst.c_str(), false, nullptr) != 0) return nullptr;
  halfWritten.wait();
  return transfer;
}

// Bounded: until a thread waits for the entry's fetch.
bool SomeoneWaits(const Export& ex, const std::string& entry) {
  return testsupport::WaitFor(
      [&] {
        auto f = RunningFetch(ex, entry);
        if (!f) return false;
        std::lock_guard lk(f->mu);
        return f->waiting > 0;
      },
      std::chrono::seconds(20));
}

std::string ReadRange(const std::string& path, size_t off, size_t len) {
  std::string out(len, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  ssize_t n = ::pread(fd, out.data(), len, static_cast<off_t>(off));
  ::close(fd);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// An open returns once the on-prem side answered; the transfer goes on.
// A read of the part already written goes on at once; a read of a range
// not yet written waits for it and returns the right bytes (the data file
// holds zeros there until then); opens meanwhile start no second transfer;
// the record says local only once the whole content is there. A transfer
// that breaks after half the content fails the read that waited for the
// rest, and any read after it, with an input/output error; the record
// never says local, and the next open fetches the file again.
TEST_F(Store, ReadsWaitForTheirRangeWhileTheFetchGoesOn) {
  struct Case {
    const char* name;
    int endResult;
  };
  for (const Case& c : {Case{"completes", 0}, Case{"breaks half-way", 5}}) {
    SCOPED_TRACE(c.name);
    OpenExport();
    const std::string entry = std::string("/proj/") + (c.endResult ? "broken.bin" : "whole.bin");
    std::string content(1 << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(1 + i * 7 % 253);
    AddFile(entry, content);
    ASSERT_EQ(LookupName(*ex, Data("/proj").c_str(), entry.c_str() + 6), 0);
    fake.getfileCalls = 0;
    auto transfer = OpenFetchingHalf(fake, *ex, Data(entry), content, c.endResult);
    ASSERT_TRUE(transfer);
    const size_t half = content.size() / 2;
    CacheStatRecord r;
    ASSERT_FALSE(ReadMetafile(*ex, entry, r));  // locked by the transfer: no record to read yet
    // Within the written part: at once.
    EXPECT_EQ(WaitFetched(*ex, entry, static_cast<std::int64_t>(half)), 0);
    EXPECT_TRUE(ReadRange(Data(entry), 0, half) == content.substr(0, half));
    // More opens and lookups go on without a transfer of their own.
    EXPECT_EQ(EnsureCached(*ex, Data(entry).c_str(), false, nullptr), 0);
    EXPECT_EQ(GetattrCheck(*ex, Data(entry).c_str()), 0);
    EXPECT_EQ(fs::file_size(Data(entry)), content.size());  // the final size from the start

    // A read of the second half, started before it is written.
    auto reader = std::async(std::launch::async, [&] {
      int w = WaitFetched(*ex, entry, static_cast<std::int64_t>(content.size()));
      return std::make_pair(w, w == 0 ? ReadRange(Data(entry), half, content.size() - half) : std::string());
    });
    EXPECT_TRUE(SomeoneWaits(*ex, entry));
    transfer->release.set_value();
    auto [waited, bytes] = reader.get();
    EXPECT_EQ(WaitFetched(*ex, entry, -1), c.endResult ? -5 : 0);
    EXPECT_EQ(fake.getfileCalls, 1);
    if (c.endResult == 0) {
      EXPECT_EQ(waited, 0);
      EXPECT_TRUE(bytes == content.substr(half)) << "a read returned bytes not yet fetched";
      ASSERT_TRUE(ReadMetafile(*ex, entry, r));
      EXPECT_EQ(r.CurrentLocation, LOCAL);
      EXPECT_TRUE(ReadFile(Data(entry)) == content);
      continue;
    }
    EXPECT_EQ(waited, -5);
    // A read through an open made before the failure, even of the part
    // that was written, is refused rather than served from a broken file.
    EXPECT_EQ(WaitFetched(*ex, entry, 1), -5);
    ASSERT_TRUE(ReadMetafile(*ex, entry, r));
    EXPECT_NE(r.CurrentLocation, LOCAL);
    // The next open fetches again; its reads are served.
    fake.progressHook = nullptr;
    ASSERT_EQ(EnsureCached(*ex, Data(entry).c_str(), false, nullptr), 0);
    EXPECT_EQ(WaitFetched(*ex, entry, -1), 0);
    EXPECT_EQ(fake.getfileCalls, 2);
    ASSERT_TRUE(ReadMetafile(*ex, entry, r));
    EXPECT_EQ(r.CurrentLocation, LOCAL);
    EXPECT_TRUE(ReadFile(Data(entry)) == content);
  }
}

// A failed fetch refuses reads only of the file it wrote: once the entry is
// unlinked (or the transfer's file was replaced meanwhile), a new file of
// that name is read as it is.
TEST_F(Store, FailedFetchIsForgottenWithItsFile) {
  OpenExport();
  for (bool unlinkedDuringFetch : {false, true}) {
    SCOPED_TRACE(unlinkedDuringFetch ? "unlinked during the fetch" : "unlinked after it");
    AddFile("/proj/gone.bin", std::string(1 << 16, 'g'));
    ASSERT_EQ(LookupName(*ex, Data("/proj").c_str(), "gone.bin"), 0);
    auto transfer = OpenFetchingHalf(fake, *ex, Data("/proj/gone.bin"), std::string(1 << 16, 'g'), 5);
    ASSERT_TRUE(transfer);
    if (unlinkedDuringFetch) {
      fs::remove(Data("/proj/gone.bin"));
      WriteFile(Data("/proj/gone.bin"), "new");
    }
    auto f = RunningFetch(*ex, "/proj/gone.bin");
    ASSERT_TRUE(f);
    transfer->release.set_value();
    {
      std::unique_lock lk(f->mu);
      f->cv.wait(lk, [&] { return f->done; });
      EXPECT_EQ(f->result, -5);
    }
    if (!unlinkedDuringFetch) {
      EXPECT_EQ(WaitFetched(*ex, "/proj/gone.bin", 1), -5);
      fs::remove(Data("/proj/gone.bin"));
      AfterUnlink(*ex, Data("/proj").c_str(), "gone.bin");
      WriteFile(Data("/proj/gone.bin"), "new");
    }
    EXPECT_EQ(WaitFetched(*ex, "/proj/gone.bin", 1), 0);
    fake.progressHook = nullptr;
    fs::remove(Data("/proj/gone.bin"));
    AfterUnlink(*ex, Data("/proj").c_str(), "gone.bin");
  }
}

// A failed fetch follows its directory when that moves: reads through
// opens made before the move still fail.
TEST_F(Store, FailedFetchFollowsItsMovedDirectory) {
  OpenExport();
  AddFile("/proj/gone.bin", std::string(1 << 16, 'g'));
  ASSERT_EQ(LookupName(*ex, Data("/proj").c_str(), "gone.bin"), 0);
  auto transfer = OpenFetchingHalf(fake, *ex, Data("/proj/gone.bin"), std::string(1 << 16, 'g'), 5);
  ASSERT_TRUE(transfer);
  transfer->release.set_value();
  EXPECT_EQ(WaitFetched(*ex, "/proj/gone.bin", -1), -5);
  fake.progressHook = nullptr;
  ASSERT_EQ(BeforeRename(*ex, Data("").c_str(), "proj", Data("").c_str(), "moved"), 0);
  fs::rename(Data("/proj"), Data("/moved"));
  AfterRename(*ex, Data("").c_str(), "proj", Data("").c_str(), "moved");
  EXPECT_EQ(WaitFetched(*ex, "/moved/gone.bin", 1), -5);
}

// An open that truncates the file while its fetch goes on waits for the
// whole fetch, so that the fetch never writes over what it leaves.
TEST_F(Store, TruncatingOpenWaitsForTheWholeFetch) {
  OpenExport();
  std::string content(1 << 16, 'x');
  AddFile("/proj/t.bin", content);
  ASSERT_EQ(LookupName(*ex, Data("/proj").c_str(), "t.bin"), 0);
  auto transfer = OpenFetchingHalf(fake, *ex, Data("/proj/t.bin"), content);
  ASSERT_TRUE(transfer);
  auto truncating =
      std::async(std::launch::async, [&] { return EnsureCached(*ex, Data("/proj/t.bin").c_str(), true, nullptr); });
  // The truncating open waits for the transfer (rather than finding the
  // record locked and failing, or truncating under it).
  EXPECT_TRUE(SomeoneWaits(*ex, "/proj/t.bin"));
  transfer->release.set_value();
  EXPECT_EQ(truncating.get(), 0);
  EXPECT_EQ(fake.getfileCalls, 1);
  CacheStatRecord r;
  ASSERT_TRUE(ReadMetafile(*ex, "/proj/t.bin", r));
  EXPECT_EQ(r.CurrentLocation, LOCAL);
}

// The on-prem side is gone: the first lookup of a name spends the whole
// retry budget and times out. The threads that waited for it behind the
// entry's gate answer the same time-out at once instead of each spending a
// budget of its own in turn (the last of n waiters would wait n budgets).
TEST_F(Store, WaitersShareTheTimeOutOfTheLookupTheyWaitedFor) {
  OpenExport();
  std::promise<void> firstAsking;
  std::atomic<int> calls{0};
  fake.getattrHook = [&]() -> int {
    if (calls.fetch_add(1) == 0) {
      firstAsking.set_value();
      // Bounded: the other lookups reach the gate of this entry.
      testsupport::WaitFor([] { return LookupsWaiting() >= 2; }, std::chrono::seconds(20));
    }
    return 10006;
  };
  std::vector<std::future<int>> lookups;
  lookups.push_back(std::async(std::launch::async, [&] { return LookupName(*ex, Data("/proj").c_str(), "gone"); }));
  ASSERT_EQ(firstAsking.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  for (int i = 0; i < 2; ++i)
    lookups.push_back(
        std::async(std::launch::async, [&] { return LookupName(*ex, Data("/proj").c_str(), "gone"); }));
  for (auto& l : lookups) EXPECT_EQ(l.get(), -10006);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(fs::exists(Rec("/proj/gone")));

  // The gate is gone with its last user: a later lookup asks again.
  EXPECT_EQ(LookupName(*ex, Data("/proj").c_str(), "gone"), -10006);
  EXPECT_EQ(calls.load(), 2);
}

// What an open makes of the fetch's result: a file whose fetch failed, timed
// out or is under way in another process is never opened as content; a
// local failure (-EPERM among them) is never answered as "try again".
TEST(ZylfsOpen, OnlyAWholeFileIsOpened) {
  struct Case {
    int fetch;
    int want;
  } cases[] = {
      {0, 0},
      {2, 0},
      {22, 0},
      {-5, -5},
      {-10006, -10006},
      {ZYLFS_LOCK_NOT_GRANTED, -EAGAIN},
      {-EPERM, 0},
      {-EACCES, 0},
      {-EAGAIN, 0},
      {-ENAMETOOLONG, -ENAMETOOLONG},
  };
  for (const auto& c : cases) EXPECT_EQ(zylfs_open_refusal(c.fetch), c.want) << "fetch result " << c.fetch;
}

TEST_F(Store, InitCacheSyncTimeAndBackupLevel) {
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  auto epochOf = [](const std::string& s) {
    std::int64_t v = 0;
    std::memcpy(&v, s.data(), 8);
    return v;
  };
  struct Case {
    const char* name;
    std::string syncTime;
    std::optional<std::string> epochFile;  // before init
    bool wantNow;
    std::int64_t wantStored;  // when not now
    size_t wantFileSize;
  } cases[] = {
      {"latest", "latest", std::nullopt, true, 0, 8},
      {"last, a short file", "last", std::string("\1\2\3\4"), true, 0, 8},
      {"last, a stored time", "last", std::string("\0\0\0\0\0\0\0\0", 8), false, 0, 8},
      {"capitalised", "Latest", std::nullopt, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cd = dir + "/c-" + std::to_string(&c - cases);
    fs::create_directories(cd);
    std::string stored;
    if (c.epochFile) {
      stored = *c.epochFile;
      if (!c.wantNow) {
        std::int64_t t = now - 3600;
        std::memcpy(stored.data(), &t, 8);
      }
      WriteFile(cd + "/epoch_file", stored);
    }
    Params p;
    p.Cache_Dir = cd;
    p.Sync_Time = c.syncTime;
    auto e = NewExport(p);
    ASSERT_EQ(InitCache(*e), 0);
    if (c.wantNow) {
      EXPECT_GE(e->syncTime, now);
    } else if (c.epochFile) {
      EXPECT_EQ(e->syncTime, now - 3600);
    } else {
      EXPECT_EQ(e->syncTime, 0);
    }
    if (c.wantFileSize) {
      std::string f = ReadFile(cd + "/epoch_file");
      ASSERT_EQ(f.size(), c.wantFileSize);
      EXPECT_EQ(epochOf(f), e->syncTime);
    }
    EXPECT_EQ(e->localUid, 1000u);
    EXPECT_EQ(e->localGid, 1000u);
    EXPECT_TRUE(fs::is_directory(cd + "/meta"));
    EXPECT_TRUE(fs::is_directory(cd + "/data"));
    EXPECT_EQ(ReadFile(cd + "/backup_level"), std::string(4, '\0'));  // made, holding 0
  }
  // A configured level is written; 0 configured reads it back.
  Params p;
  p.Cache_Dir = dir + "/levels";
  p.Backup_Level = 7;
  auto e = NewExport(p);
  ASSERT_EQ(InitCache(*e), 0);
  EXPECT_EQ(ReadFile(dir + "/levels/backup_level"), std::string("\7\0\0\0", 4));
  p.Backup_Level = 0;
  auto again = NewExport(p);
  ASSERT_EQ(InitCache(*again), 0);
  EXPECT_EQ(again->backupLevel, 7);
}

TEST_F(Store, MarkersAndHeredity) {
  fs::create_directories(ex->metaRoot + "/p/child");
  WriteFile(ex->metaRoot + "/p/zylvanta.mstat", "h");  // hereditary
  WriteFile(ex->metaRoot + "/p/zylvanta.dstat", "");   // this directory only
  CheckDirHier(*ex, "/p/child");
  EXPECT_EQ(MarkerSize(*ex, "/p/child", kMarkerFetch), 1);
  EXPECT_EQ(MarkerSize(*ex, "/p/child", kMarkerWriteBack), -1);

  // Setting a marker over a tree stops below a directory that is not cached.
  fs::create_directories(ex->metaRoot + "/t/a/b");
  fs::create_directories(ex->metaRoot + "/t/n/below");
  WriteFile(ex->metaRoot + "/t/n/zylvanta.nstat", "");
  UpdateMetadataHier(*ex, "/t", 3, 2);
  for (const char* d : {"/t", "/t/a", "/t/a/b"}) EXPECT_EQ(MarkerSize(*ex, d, kMarkerSync), 1) << d;
  EXPECT_EQ(MarkerSize(*ex, "/t/n", kMarkerSync), -1);
  EXPECT_EQ(MarkerSize(*ex, "/t/n/below", kMarkerSync), -1);
  UpdateMetadataHier(*ex, "/t", 3, 4);
  for (const char* d : {"/t", "/t/a", "/t/a/b"}) EXPECT_EQ(MarkerSize(*ex, d, kMarkerSync), -1) << d;
}

// A meta directory is kept open between checks; once this process renamed
// or removed it, its name leads to whatever directory lies there now, never
// to the one it named before. The old directory carries the fetch marker,
// the one made at its name afterwards the write-back marker.
TEST_F(Store, KeptMetaDirectoriesFollowRenamesAndRemovals) {
  struct Case {
    const char* name;
    std::function<void(Export&, const std::string&)> change;
  };
  const Case cases[] = {
      {"renamed", [](Export& e, const std::string& k) { EXPECT_EQ(RenameBeneath(e.metaRoot, k, k + "-moved"), 0); }},
      {"tree removed", [](Export& e, const std::string& k) { EXPECT_EQ(RemoveTreeBeneath(e.metaRoot, k), 0); }},
      {"record and meta directory removed",
       [](Export& e, const std::string& k) { EXPECT_EQ(MetadataUpdate(e, k, 1, 1, 0, 0, 0), 0); }},
      {"entry gone on-prem", [](Export& e, const std::string& k) { RemoveEntry(e, k, false); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string k = "/k" + std::to_string(n++);  // one name per case: nothing else touches it
    fs::create_directories(ex->metaRoot + k);
    WriteFile(ex->metaRoot + k + ".stat", std::string(184, '\0'));
    WriteFile(ex->metaRoot + k + "/zylvanta.mstat", "h");
    ASSERT_EQ(MarkerSize(*ex, k, kMarkerFetch), 1) << c.name;
    c.change(*ex, k);
    fs::create_directories(ex->metaRoot + k);
    WriteFile(ex->metaRoot + k + "/zylvanta.dstat", "h");
    EXPECT_EQ(MarkerSize(*ex, k, kMarkerFetch), -1) << c.name;
    EXPECT_EQ(MarkerSize(*ex, k, kMarkerWriteBack), 1) << c.name;
    struct stat st {};
    EXPECT_EQ(LstatBeneath(ex->metaRoot, k + "/zylvanta.dstat", st), 0) << c.name;
    EXPECT_EQ(LstatBeneath(ex->metaRoot, k + "/zylvanta.mstat", st), -1) << c.name;
  }

  // A cache directory made anew at the path of an export that ended: the
  // next export there sees the new tree.
  fs::create_directories(ex->metaRoot + "/k");
  WriteFile(ex->metaRoot + "/k/zylvanta.mstat", "h");
  ASSERT_EQ(MarkerSize(*ex, "/k", kMarkerFetch), 1);
  const Params p = ex->params;
  ex.reset();
  fs::remove_all(p.Cache_Dir);
  ex = NewExport(p);
  ASSERT_EQ(InitCache(*ex), 0);
  fs::create_directories(ex->metaRoot + "/k");
  WriteFile(ex->metaRoot + "/k/zylvanta.dstat", "h");
  EXPECT_EQ(MarkerSize(*ex, "/k", kMarkerFetch), -1);
  EXPECT_EQ(MarkerSize(*ex, "/k", kMarkerWriteBack), 1);
}

TEST_F(Store, MetadataUpdate) {
  fs::create_directories(ex->metaRoot + "/nc");
  WriteFile(ex->metaRoot + "/nc/zylvanta.nstat", "");
  fs::create_directories(ex->dataRoot + "/nc");
  WriteFile(ex->dataRoot + "/nc/f", "data");
  EXPECT_EQ(MetadataUpdate(*ex, "/nc/f", 2, 0, 0, 1, 0), 0);
  EXPECT_FALSE(fs::exists(ex->metaRoot + "/nc/f.stat"));

  // An existing record, updated without modified: only the location and
  // the backup level change.
  fs::create_directories(ex->metaRoot + "/d");
  fs::create_directories(ex->dataRoot + "/d");
  WriteFile(ex->dataRoot + "/d/f", "12345");
  CacheStatRecord r;
  r.AutomountPath = 1;
  r.Modified = 0;
  r.ResetLog = 1;
  r.Origin = REMOTE;
  r.CurrentLocation = REMOTE;
  r.SyncTime = 42;
  r.RemoteSync = 1;
  auto bytes = r.Encode();
  WriteFile(ex->metaRoot + "/d/f.stat", std::string(bytes.begin(), bytes.end()));
  ex->backupLevel = 3;
  EXPECT_EQ(MetadataUpdate(*ex, "/d/f", 2, 0, 0, 0, 0), 0);
  CacheStatRecord got;
  ASSERT_TRUE(ReadMetafile(*ex, "/d/f", got));
  EXPECT_EQ(got.Origin, REMOTE);
  EXPECT_EQ(got.CurrentLocation, LOCAL);
  EXPECT_EQ(got.SyncTime, 42u);
  EXPECT_EQ(got.RemoteSync, 1);
  EXPECT_EQ(got.ResetLog, 1);
  EXPECT_EQ(got.AutomountPath, 1);
  EXPECT_EQ(got.BackupLevel, 3);
  EXPECT_EQ(got.st.size, 5);  // the data file's own attributes

  // Removal takes the record and the meta directory.
  fs::create_directories(ex->metaRoot + "/d/sub");
  WriteFile(ex->metaRoot + "/d/sub.stat", std::string(184, '\0'));
  EXPECT_EQ(MetadataUpdate(*ex, "/d/sub", 1, 1, 0, 0, 0), 0);
  EXPECT_FALSE(fs::exists(ex->metaRoot + "/d/sub.stat"));
  EXPECT_FALSE(fs::exists(ex->metaRoot + "/d/sub"));
}
