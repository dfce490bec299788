// Snapshots, the backup level and the dump of one entry on the host-neutral
// layer, against a scripted on-prem side: which export a request reaches,
// what a path-wise snapshot does to records, placeholders, markers, flags
// and filters, and the texts it answers.
#include "fsal/cache/snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fsal/cache/capi_export.h"
#include "fsal/cache/context.h"
#include "fsal/cache/record.h"
#include "fsal/cache/snapshot_capi.h"
#include "fsal/cache/store.h"
#include "pkg/util/zerr/error.h"
#include "tests/support/fds.h"
#include "tests/support/tls.h"
#include "tests/support/files.h"
#include "tests/zylfs/fixtures.h"

namespace fs = std::filesystem;
using namespace cache;

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;
using zylfstest::Attrs;

// ---- the scripted on-prem side ----------------------------------------------------------

std::map<std::string, struct stat>* onprem = nullptr;
int getattrs = 0;

int scriptGetattr(const char*, const char* path, struct stat* st, char*, void*) {
  ++getattrs;
  auto it = onprem->find(path);
  if (it == onprem->end()) return 2;
  *st = it->second;
  return 0;
}



std::optional<CacheStatRecord> Rec(const Export& ex, const std::string& entry) {
  std::string b = ReadFile(RecordPath(ex, entry));
  if (b.size() != CacheStatRecord::kSize) return std::nullopt;
  return CacheStatRecord::Decode(std::span<const unsigned char, CacheStatRecord::kSize>(
      reinterpret_cast<const unsigned char*>(b.data()), CacheStatRecord::kSize));
}
void PutRec(const Export& ex, const std::string& entry, const CacheStatRecord& r) {
  auto b = r.Encode();
  WriteFile(RecordPath(ex, entry), std::string(reinterpret_cast<const char*>(b.data()), b.size()));
}

// A request of sixteen texts; the fields a case names are set.
struct Req {
  std::string f[16];
  struct Snapshot c;
  Req() {
    char** p[16] = {&c.mount_point,    &c.paths,          &c.upload_filter,    &c.download_filter,
                    &c.upload_depth,   &c.download_depth, &c.sync_depth,       &c.hybrid_depth,
                    &c.upload_include, &c.upload_exclude, &c.download_include, &c.download_exclude,
                    &c.hybrid_include, &c.hybrid_exclude, &c.reset_log_tag,    &c.stream_depth};
    for (int i = 0; i < 16; ++i) ptrs[i] = p[i];
  }
  Req& set(char* Snapshot::*field, std::string v) {
    for (int i = 0; i < 16; ++i)
      if (ptrs[i] == &(c.*field)) f[i] = std::move(v);
    return *this;
  }
  struct Snapshot* get() {
    for (int i = 0; i < 16; ++i) *ptrs[i] = f[i].data();
    return &c;
  }
  char** ptrs[16];
};

class Snapshots : public ::testing::Test {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    dir = testsupport::MakeTempDir("zylfs-snapshot-");
    onprem = &tree;
    getattrs = 0;
  }
  void TearDown() override {
    for (auto& e : exports) UnregisterExport(e.get());
    SetWritebackPendingForTest({});
    onprem = nullptr;
    fs::remove_all(dir);
  }

  // An export whose tree holds the directories /a, /a/d, /a/d/e (listed)
  // and the file /a/f fetched at the sync time; the on-prem side has them
  // too, /a/f changed since.
  Export& MakeExport(const std::string& name, bool caching = true) {
    Params p;
    if (caching) p.Cache_Dir = dir + "/" + name;
    p.Local_UserId = static_cast<std::int32_t>(::getuid());
    p.Local_GroupId = static_cast<std::int32_t>(::getgid());
    exports.push_back(NewExport(p));
    Export& ex = *exports.back();
    if (!caching) return ex;
    EXPECT_EQ(InitCache(ex), 0);
    ex.ops.getattr = scriptGetattr;
    ex.syncTime = 1700000500;
    struct stat d = Attrs(040755, 4096);
    EXPECT_EQ(CreateDir(ex, "", "a", false, d), 0);
    EXPECT_EQ(CreateDir(ex, "/a", "d", false, d), 0);
    EXPECT_EQ(CreateDir(ex, "/a/d", "e", false, d), 0);
    WriteFile(DataPath(ex, "/a/f"), "cached bytes");
    CacheStatRecord r;
    r.Origin = REMOTE;
    r.CurrentLocation = LOCAL;
    r.SyncTime = static_cast<std::uint64_t>(ex.syncTime);
    r.st = StatImage::From(Attrs(0100644, 12));
    PutRec(ex, "/a/f", r);
    tree["/a"] = tree["/a/d"] = tree["/a/d/e"] = d;
    tree["/a/f"] = Attrs(0100640, 20, 1700000900);
    tree["/a/new"] = Attrs(0100644, 5);
    return ex;
  }
  void Register(std::int64_t id, Export& ex) {
    RegisterExport(id, &ex, [this](const std::string& e) { invalidated.push_back(e); });
  }
  bool Marker(const Export& ex, const std::string& d, std::string_view m) {
    return fs::exists(MetaPath(ex, d) + "/" + std::string(m));
  }

  testsupport::FdCheck fds;  // first: made before and gone after all else here
  std::string dir;
  std::map<std::string, struct stat> tree;
  std::vector<std::unique_ptr<Export>> exports;
  std::vector<std::string> invalidated;
};

// ---- the request and the exports it reaches ------------------------------------------

TEST_F(Snapshots, WrapperReachesExportsByMountPoint) {
  struct Case {
    std::string name;
    std::string mounts, paths, resetTag;
    bool secondExport = true;  // export 1001 exists
    bool firstCaching = true;
    int wantRc = 0;
    std::string wantErr;
    // Checks on export 1000 and 1001 (null when missing) and the output.
    std::function<void(Export&, Export*, const std::string& out)> check;
  } cases[] = {
      {.name = "whole exports: every mount point in turn",
       .mounts = "/a,/b",
       .check =
           [](Export& a, Export* b, const std::string& out) {
             std::string one = "Snapshot time set from Tue 2023-11-14 22:21:40 UTC to ";
             ASSERT_EQ(out.rfind(one, 0), 0u) << out;
             size_t second = out.find("\n Snapshot time set from Tue 2023-11-14 22:21:40 UTC to ");
             ASSERT_NE(second, std::string::npos) << out;
             EXPECT_EQ(out.back(), ' ');
             EXPECT_EQ(out.find('\n', second + 1), out.size() - 2) << out;
             for (Export* e : {&a, b}) {
               EXPECT_GE(e->syncTime, static_cast<std::int64_t>(std::time(nullptr)) - 5);
               EXPECT_EQ(ReadEpochFile(e->epochFile), e->syncTime);
               EXPECT_FALSE(e->resetLog);
             }
           }},
      {.name = "whole exports with a reset-log tag",
       .mounts = "/a",
       .resetTag = "run7",
       .check = [](Export& a, Export*, const std::string&) { EXPECT_TRUE(a.resetLog); }},
      {.name = "a path goes to the first mount point it holds",
       .mounts = "/b,/a",
       .paths = "/a/f",
       .check =
           [](Export& a, Export* b, const std::string& out) {
             EXPECT_EQ(out, "Snapshot: /a/f snapshot updated ");
             EXPECT_EQ(Rec(*b, "/a/f")->CurrentLocation, REMOTE);
             EXPECT_EQ(Rec(a, "/a/f")->CurrentLocation, LOCAL);
           }},
      {.name = "a mount point matches whole path components anywhere in the path",
       .mounts = "/f,/a",
       .paths = "/a/f",
       .check =
           [](Export& a, Export* b, const std::string& out) {
             EXPECT_EQ(out, "Snapshot: /a/f snapshot updated ");
             EXPECT_EQ(Rec(a, "/a/f")->CurrentLocation, REMOTE);
             EXPECT_EQ(Rec(*b, "/a/f")->CurrentLocation, LOCAL);
           }},
      {.name = "a path under no mount point is passed over",
       .mounts = "/a",
       .paths = "/ab/f,/c/a.txt",
       .check =
           [](Export& a, Export*, const std::string& out) {
             EXPECT_EQ(out, "");
             EXPECT_EQ(getattrs, 0);
             EXPECT_EQ(Rec(a, "/a/f")->CurrentLocation, LOCAL);
           }},
      {.name = "no export under the mount point's id",
       .mounts = "/a,/b",
       .paths = "/a/f,/b/x",
       .secondExport = false,
       .wantRc = 1,
       .wantErr = "lookup_export failed for /b/x",
       .check =
           [](Export& a, Export*, const std::string& out) {
             // What was done before the failure stays done.
             EXPECT_EQ(out, "Snapshot: /a/f snapshot updated ");
             EXPECT_EQ(Rec(a, "/a/f")->CurrentLocation, REMOTE);
           }},
      {.name = "no export for a whole snapshot",
       .mounts = "/a,/b",
       .secondExport = false,
       .wantRc = 1,
       .wantErr = "lookup_export failed for /b"},
      {.name = "an export with caching off is skipped",
       .mounts = "/a,/b",
       .firstCaching = false,
       .check =
           [](Export& a, Export* b, const std::string& out) {
             EXPECT_EQ(a.syncTime, 0);
             EXPECT_EQ(out.rfind("Snapshot time set from", 0), 0u) << out;
             EXPECT_EQ(out.find("Snapshot time set from", 1), std::string::npos) << out;
             EXPECT_NE(b->syncTime, 1700000500);
           }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    exports.clear();
    invalidated.clear();
    Export& a = MakeExport("a", c.firstCaching);
    Register(1000, a);
    Export* b = nullptr;
    if (c.secondExport) {
      b = &MakeExport("b");
      Register(1001, *b);
    }
    Req r;
    r.set(&Snapshot::mount_point, c.mounts).set(&Snapshot::paths, c.paths).set(&Snapshot::reset_log_tag, c.resetTag);
    std::vector<char> out(ZYL_SNAPSHOT_BUF_SIZE, 'x'), err(ZYL_SNAPSHOT_BUF_SIZE, 'x');
    int rc = create_snapshot_wrapper(r.get(), ZYL_SNAPSHOT_BUF_SIZE, out.data(), err.data());
    EXPECT_EQ(rc, c.wantRc);
    EXPECT_EQ(std::string(err.data()), c.wantErr);
    if (c.check) c.check(a, b, out.data());
  }
  EXPECT_FALSE(fs::exists("/epoch_file"));
}

// The output keeps its terminating zero however much the paths answer.
TEST_F(Snapshots, WrapperOutputStopsAtItsSize) {
  Export& a = MakeExport("a");
  Register(1000, a);
  Req r;
  r.set(&Snapshot::mount_point, "/a").set(&Snapshot::paths, "/a/f,/a/f,/a/f");
  char out[40], err[40];
  std::memset(out, 'x', sizeof out);
  ASSERT_EQ(create_snapshot_wrapper(r.get(), sizeof out, out, err), 0);
  EXPECT_EQ(std::string(out), std::string("Snapshot: /a/f snapshot updated Snapsho"));
}

// An export that the host replaced under the same id and then released
// while a request still used it: the release waits for that request.
TEST_F(Snapshots, ReleaseOfAReplacedExportWaitsForItsRequest) {
  Export& a = MakeExport("a");
  Export& b = MakeExport("b");
  std::promise<void> entered, go;
  std::shared_future<void> goF = go.get_future().share();
  std::atomic<bool> hookDone{false};
  bool first = true;
  RegisterExport(1000, &a, [&](const std::string&) {
    if (!std::exchange(first, false)) return;
    entered.set_value();
    goF.wait();
    hookDone = true;
  });
  Req r;
  r.set(&Snapshot::mount_point, "/a").set(&Snapshot::paths, "/a/f");
  std::vector<char> out(ZYL_SNAPSHOT_BUF_SIZE), err(ZYL_SNAPSHOT_BUF_SIZE);
  std::thread request([&] { create_snapshot_wrapper(r.get(), ZYL_SNAPSHOT_BUF_SIZE, out.data(), err.data()); });
  entered.get_future().wait();
  Register(1000, b);
  std::atomic<bool> doneAtRelease{false};
  std::thread release([&] {
    UnregisterExport(&a);
    doneAtRelease = hookDone.load();
  });
  // However late the release runs, it must not return before the request
  // let go of the export.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  go.set_value();
  release.join();
  request.join();
  EXPECT_TRUE(doneAtRelease);
}

// The host's hook may drop the last reference to its export and so release
// it on the requesting task itself: the release neither waits for that task
// nor is the export touched afterwards.
TEST_F(Snapshots, ExportReleasedFromItsOwnHook) {
  struct Case {
    std::string name, paths;
    bool createRecord;
  } cases[] = {
      {"a file refreshed", "/a/f", false},
      {"a file whose record is made", "/a/new", true},
      {"a directory", "/a/d", false},
      {"the whole export", "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    exports.clear();
    Export& a = MakeExport("a");
    Export* ap = &a;
    int calls = 0;
    RegisterExport(1000, &a, [&, ap](const std::string&) {
      ++calls;
      UnregisterExport(ap);
      // What the host frees at its release.
      for (auto& e : exports)
        if (e.get() == ap) e.reset();
    });
    Req r;
    r.set(&Snapshot::mount_point, "/a").set(&Snapshot::paths, c.paths).set(&Snapshot::upload_include, "*.c");
    std::vector<char> out(ZYL_SNAPSHOT_BUF_SIZE), err(ZYL_SNAPSHOT_BUF_SIZE);
    auto done = std::async(std::launch::async,
                           [&] { return create_snapshot_wrapper(r.get(), ZYL_SNAPSHOT_BUF_SIZE, out.data(), err.data()); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the request waits for its own release";
      std::abort();
    }
    EXPECT_EQ(done.get(), 0);
    EXPECT_EQ(calls, 1);
  }
}

// ---- path-wise snapshots ------------------------------------------------------------------

TEST_F(Snapshots, DirectoryMarkersByDepth) {
  // (directory, marker, content) of every marker present afterwards.
  using M = std::vector<std::tuple<std::string, std::string, std::string>>;
  using Fields = std::vector<std::pair<char * Snapshot::*, std::string>>;
  const std::string m(kMarkerFetch), d(kMarkerWriteBack), t(kMarkerStream), s(kMarkerSync);
  struct Case {
    std::string name;
    Fields first;  // a request on the same directory before
    Fields fields;
    M want;
    bool upload = false, download = false, sync = false, hier = false;
  } cases[] = {
      {.name = "fetch marker, hereditary",
       .fields = {{&Snapshot::upload_depth, "2"}},
       .want = {{"/a/d", m, "h"}, {"/a/d/e", m, "h"}},
       .upload = true,
       .hier = true},
      {.name = "fetch marker removed from the whole tree",
       .first = {{&Snapshot::upload_depth, "2"}},
       .fields = {{&Snapshot::upload_depth, "4"}},
       .upload = true,
       .hier = true},
      {.name = "write-back marker in the directory only",
       .fields = {{&Snapshot::download_depth, "1"}},
       .want = {{"/a/d", d, ""}},
       .download = true},
      {.name = "write-through marker switches write-back on",
       .fields = {{&Snapshot::stream_depth, "1"}},
       .want = {{"/a/d", t, ""}},
       .download = true},
      {.name = "lock-sync marker removed from the directory only",
       .first = {{&Snapshot::sync_depth, "2"}},
       .fields = {{&Snapshot::sync_depth, "3"}},
       .want = {{"/a/d/e", s, "h"}},
       .sync = true,
       .hier = true},
      {.name = "the group of three, hereditary",
       .fields = {{&Snapshot::hybrid_depth, "2"}},
       .want = {{"/a/d", m, "h"},
                {"/a/d", d, "h"},
                {"/a/d", s, "h"},
                {"/a/d/e", m, "h"},
                {"/a/d/e", d, "h"},
                {"/a/d/e", s, "h"}},
       .upload = true,
       .download = true,
       .sync = true,
       .hier = true},
      {.name = "the group removes exactly its three",
       .first = {{&Snapshot::hybrid_depth, "2"}, {&Snapshot::stream_depth, "1"}},
       .fields = {{&Snapshot::hybrid_depth, "4"}},
       .want = {{"/a/d", t, ""}},
       .upload = true,
       .download = true,
       .sync = true,
       .hier = true},
      {.name = "leading digits count",
       .fields = {{&Snapshot::upload_depth, "1st"}},
       .want = {{"/a/d", m, ""}},
       .upload = true},
      {.name = "depths that are no mode change nothing",
       .fields = {{&Snapshot::upload_depth, "0"},
                  {&Snapshot::download_depth, ""},
                  {&Snapshot::sync_depth, "9"},
                  {&Snapshot::hybrid_depth, "x1"},
                  {&Snapshot::stream_depth, "99999999999999999999"}}},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Export& ex = MakeExport("m" + std::to_string(n++));
    if (!c.first.empty()) {
      Req r0;
      r0.set(&Snapshot::paths, "/a/d");
      for (auto& [f, v] : c.first) r0.set(f, v);
      EXPECT_EQ(UpdateSnapshot(*r0.get(), ex), std::nullopt);
    }
    Req r;
    r.set(&Snapshot::paths, "/a/d/");
    for (auto& [f, v] : c.fields) r.set(f, v);
    EXPECT_EQ(UpdateSnapshot(*r.get(), ex), std::nullopt);
    M have;
    for (std::string dd : {"/a", "/a/d", "/a/d/e"})
      for (const std::string& k : {m, d, t, s})
        if (Marker(ex, dd, k)) have.emplace_back(dd, k, ReadFile(MetaPath(ex, dd) + "/" + k));
    EXPECT_EQ(have, c.want);
    EXPECT_EQ(ex.params.Upload_Enable, c.upload);
    EXPECT_EQ(ex.params.Download_Enable, c.download);
    EXPECT_EQ(ex.params.Sync_Enable, c.sync);
    EXPECT_EQ(ex.params.Hier_Enable, c.hier);
  }
}

TEST_F(Snapshots, PathRefresh) {
  struct Case {
    std::string name;
    std::string path;
    std::function<void(Snapshots&, Export&)> prep = nullptr;
    std::optional<std::string> want;
    std::function<void(Snapshots&, Export&)> check = nullptr;
  } cases[] = {
      {.name = "a cached file becomes remote and its placeholder takes the on-prem attributes",
       .path = "/a/f",
       .want = "Snapshot: /a/f snapshot updated",
       .check =
           [](Snapshots& t, Export& ex) {
             auto r = Rec(ex, "/a/f");
             ASSERT_TRUE(r);
             EXPECT_EQ(r->Origin, REMOTE);
             EXPECT_EQ(r->CurrentLocation, REMOTE);
             EXPECT_EQ(r->SyncTime, 0u);
             EXPECT_EQ(r->st, StatImage::From(t.tree["/a/f"]));
             struct stat st {};
             ASSERT_EQ(::stat(DataPath(ex, "/a/f").c_str(), &st), 0);
             EXPECT_EQ(st.st_size, 20);
             EXPECT_EQ(st.st_mode & 07777, 0640u);
             EXPECT_EQ(t.invalidated, (std::vector<std::string>{"/a/f", "/a"}));
           }},
      {.name = "a file with changes not yet written back is left alone",
       .path = "/a/f",
       .prep =
           [](Snapshots&, Export&) {
             SetWritebackPendingForTest([](const Export&, std::string_view e) { return e == "/a/f"; });
           },
       .want = "Snapshot: /a/f skipped, local changes not written back yet",
       .check =
           [](Snapshots& t, Export& ex) {
             EXPECT_EQ(Rec(ex, "/a/f")->CurrentLocation, LOCAL);
             EXPECT_EQ(ReadFile(DataPath(ex, "/a/f")), "cached bytes");
             EXPECT_TRUE(t.invalidated.empty());
           }},
      {.name = "a file without record gets one, and no answer",
       .path = "/a/new",
       .want = std::nullopt,
       .check =
           [](Snapshots&, Export& ex) {
             ASSERT_TRUE(Rec(ex, "/a/new"));
             EXPECT_EQ(Rec(ex, "/a/new")->Origin, REMOTE);
             EXPECT_EQ(fs::file_size(DataPath(ex, "/a/new")), 5u);
           }},
      {.name = "the parent's meta directory is missing",
       .path = "/a/none/x",
       .want = "Invalid path @META@//a/none\n",
       .check = [](Snapshots&, Export&) { EXPECT_EQ(getattrs, 0); }},
      {.name = "a path that leaves the tree is refused before anything is asked",
       .path = "/a/d/../../../etc",
       .want = "Invalid path /a/d/../../../etc\n",
       .check = [](Snapshots&, Export&) { EXPECT_EQ(getattrs, 0); }},
      {.name = "the root is no path", .path = "/", .want = "Invalid path\n"},
      {.name = "the on-prem side does not know the entry",
       .path = "/a/gone",
       .want = "Failed Snapshot: Lookup failed file /a/gone, error: 2\n"},
      {.name = "a directory that is not cached answers an empty text",
       .path = "/a/d",
       .prep = [](Snapshots&, Export& ex) { WriteFile(MetaPath(ex, "/a/d") + "/zylvanta.nstat", ""); },
       .want = "",
       .check = [](Snapshots& t, Export& ex) { EXPECT_FALSE(t.Marker(ex, "/a/d", kMarkerFetch)); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    exports.clear();
    invalidated.clear();
    SetWritebackPendingForTest({});
    getattrs = 0;
    Export& ex = MakeExport("p");
    if (c.prep) c.prep(*this, ex);
    Req r;
    r.set(&Snapshot::paths, c.path).set(&Snapshot::upload_depth, "1");
    auto got = UpdateSnapshot(*r.get(), ex, [this](const std::string& e) { invalidated.push_back(e); });
    if (c.want) {
      std::string w = *c.want;
      if (auto at = w.find("@META@"); at != std::string::npos) w.replace(at, 6, ex.metaRoot);
      EXPECT_EQ(got, w);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
    if (c.check) c.check(*this, ex);
    fs::remove_all(dir + "/p");
  }
}

// Filters named in a request replace the export's; the others stay.
// A writer through the cache that comes between the record and the data
// file would see its content cut to the on-prem size: the record stays
// locked until the data file is rebuilt (a link's target is read while
// rebuilding).
const Export* lockedExport = nullptr;
int lockedAtReadlink = -1;  // 1: a writer could not lock the record
int ScriptReadlink(const char*, char* buf, std::size_t len) {
  int fd = ::open(RecordPath(*lockedExport, "/a/f").c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    lockedAtReadlink = LockRecord(fd, F_WRLCK, kExclusiveLockLen) != 0 ? 1 : 0;
    ::close(fd);
  }
  std::snprintf(buf, len, "target");
  return 0;
}

TEST_F(Snapshots, RecordLockedUntilDataRebuilt) {
  Export& ex = MakeExport("a");
  ex.ops.readlink = ScriptReadlink;
  lockedExport = &ex;
  lockedAtReadlink = -1;
  tree["/a/f"] = Attrs(0120777, 6);
  Req r;
  r.set(&Snapshot::paths, "/a/f");
  EXPECT_EQ(UpdateSnapshot(*r.get(), ex), std::optional<std::string>("Snapshot: /a/f snapshot updated"));
  EXPECT_EQ(lockedAtReadlink, 1);
  EXPECT_EQ(fs::read_symlink(DataPath(ex, "/a/f")), "target");
}

TEST_F(Snapshots, FiltersReplaced) {
  Export& ex = MakeExport("a");
  ex.params.Upload_exclude = "*/skip.txt";
  ex.params.Download_exclude = "*.log";
  EXPECT_EQ(Filtered(ex, "/a/x.bin", 0), 0);
  Req r;
  r.set(&Snapshot::paths, "/a/d").set(&Snapshot::upload_include, "*.txt").set(&Snapshot::download_exclude, "*.o");
  EXPECT_EQ(UpdateSnapshot(*r.get(), ex), std::nullopt);
  struct {
    const char* entry;
    int selector, want;
  } checks[] = {
      {"/a/x.bin", 0, 1},     // not included any more
      {"/a/x.txt", 0, 0},
      {"/a/skip.txt", 0, 1},  // the configured exclude stays
      {"/a/x.log", 1, 0},     // replaced
      {"/a/x.o", 1, 1},
  };
  for (auto& c : checks) EXPECT_EQ(Filtered(ex, c.entry, c.selector), c.want) << c.entry;
}

// Each snapshot moves the sync time on, even within one second or with the
// clock behind the last one.
TEST_F(Snapshots, SyncTimeOnlyMovesForward) {
  Export& ex = MakeExport("a");
  std::int64_t ahead = static_cast<std::int64_t>(std::time(nullptr)) + 100;
  ex.syncTime = ahead;
  ASSERT_TRUE(CreateSnapshot(ex));
  EXPECT_EQ(ex.syncTime, ahead + 1);
  EXPECT_EQ(ReadEpochFile(ex.epochFile), ahead + 1);
  EXPECT_EQ(ShowSnapshot(ex).rfind("Snapshot time set to ", 0), 0u);
}

// ---- backup level and dump ----------------------------------------------------------------

TEST_F(Snapshots, BackupLevelRoundTrip) {
  MakeExport("a");
  zylfs_export handle{std::move(exports.back())};
  EXPECT_STREQ(zylfs_set_backup_level(&handle, -1), "1");
  EXPECT_EQ(ReadFile(handle.ex->backupFile), std::string("\xff\xff\xff\xff", 4));
  EXPECT_STREQ(zylfs_get_backup_level(&handle), "-1");
  EXPECT_STREQ(zylfs_set_backup_level(&handle, 10000), "1");
  EXPECT_STREQ(zylfs_get_backup_level(&handle), "10000");
  // A file that is gone is not made again; the level stays.
  fs::remove(handle.ex->backupFile);
  EXPECT_STREQ(zylfs_set_backup_level(&handle, 7), "0");
  EXPECT_STREQ(zylfs_get_backup_level(&handle), "10000");
  EXPECT_FALSE(fs::exists(handle.ex->backupFile));
}

TEST_F(Snapshots, DumpOfOneEntry) {
  Export& ex = MakeExport("a");
  Register(1000, ex);
  CacheStatRecord r;
  r.Origin = LOCAL;
  r.CurrentLocation = DELETED;
  r.SyncTime = 1700000500;
  struct stat s = Attrs(0100600, 12, 1700000000);
  s.st_dev = 5;
  s.st_ino = 77;
  s.st_uid = 10;
  s.st_gid = 20;
  s.st_blksize = 4096;
  s.st_blocks = 8;
  r.st = StatImage::From(s);
  PutRec(ex, "/a/f", r);
  struct stat data {};
  ASSERT_EQ(::stat(DataPath(ex, "/a/f").c_str(), &data), 0);
  auto statLines = [](const struct stat& st) {
    return "\tst_dev : " + std::to_string(st.st_dev) + "\n\tst_ino : " + std::to_string(st.st_ino) +
           "\n\tst_mode : " + std::to_string(st.st_mode) + "\n\tst_nlink : " + std::to_string(st.st_nlink) +
           "\n\tst_uid : " + std::to_string(st.st_uid) + "\n\tst_gid : " + std::to_string(st.st_gid) +
           "\n\tst_rdev : " + std::to_string(st.st_rdev) + "\n\tst_size : " + std::to_string(st.st_size) +
           "\n\tst_blksize : " + std::to_string(st.st_blksize) + "\n\tst_blocks : " + std::to_string(st.st_blocks) +
           "\n\tatime : " + std::to_string(st.st_atim.tv_sec) + "\n\tmtime : " + std::to_string(st.st_mtim.tv_sec) +
           "\n";
  };
  std::string head = "Snapshot time : Tue 2023-11-14 22:21:40 UTC\nMetadata : \n";
  std::string missingRec =
      "\tCouldn't find metadata  file " + RecordPath(ex, "/a/none") + " (" + zerr::ErrnoText(ENOENT) + ")";
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string want;
  } cases[] = {
      {"no request context", [] { ShowCache(nullptr, "/a/f"); }, "Export not available\n"},
      {"an entry with record and data", [] { zylfs_show_cache_id(1000, "/a/f"); },
       head + "\tOrigin :  LOCAL\n\tCurrent Location :  Missing case statement\n" +
           "\tFile/Dir Sync time Tue 2023-11-14 22:21:40 UTC\n" + statLines(s) + "Data : \n" + statLines(data)},
      {"an entry without record or data", [&] { ShowCache(&ex, "/a/none"); },
       head + missingRec + "Data : \n\tCouldn't find data  file " + DataPath(ex, "/a/none") + " (" +
           zerr::ErrnoText(ENOENT) + ")"},
      {"an id without export", [] { zylfs_show_cache_id(1005, "/a/f"); }, "Export not available\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    c.call();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.want);
  }
}

}  // namespace
