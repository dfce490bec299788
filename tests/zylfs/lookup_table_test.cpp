// The decisions of lookup_cache, case by case, against a scripted on-prem
// side (the export's remote operations answered from a tree in memory,
// every call counted): which caller asks the on-prem side, which one
// fetches content, lists or prunes a directory, and what the record and
// the data tree hold afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "fsal/cache/capi.h"
#include "fsal/cache/context.h"
#include "fsal/cache/listing.h"
#include "fsal/cache/lookup.h"
#include "fsal/cache/record.h"
#include "fsal/cache/store.h"
#include "tests/support/fds.h"
#include "tests/support/loglines.h"
#include "tests/support/tls.h"
#include "tests/zylfs/fixtures.h"

namespace fs = std::filesystem;
using namespace cache;

namespace {

using zylfstest::Attrs;

// ---- the scripted on-prem side ----------------------------------------------------

struct Node {
  struct stat st {};
  std::string content;
  std::string target;  // of a link
};

struct Script {
  std::map<std::string, Node> tree;
  int getattrCode = 0;  // non-zero: every getattr answers it
  int readdirCode = 0;  // non-zero: every listing answers it (after handing over its entries)
  int getattrs = 0, getfiles = 0, readdirs = 0;
  int lastSnapshot = -1;
};
Script* script = nullptr;


int scriptGetattr(const char*, const char* path, struct stat* st, char*, void*) {
  ++script->getattrs;
  if (script->getattrCode) return script->getattrCode;
  auto it = script->tree.find(path);
  if (it == script->tree.end()) return 22;
  *st = it->second.st;
  return 0;
}

int scriptGetfile(const char* path, const char* dst, void*, int) {
  ++script->getfiles;
  auto it = script->tree.find(path);
  if (it == script->tree.end()) return 2;
  int fd = ::open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 13;
  const std::string& c = it->second.content;
  bool ok = ::write(fd, c.data(), c.size()) == static_cast<ssize_t>(c.size());
  ::close(fd);
  return ok ? 0 : 5;
}

int scriptReadlink(const char* path, char* buf, size_t len) {
  auto it = script->tree.find(path);
  if (it == script->tree.end()) return 22;
  std::strncpy(buf, it->second.target.c_str(), len);
  return 0;
}

// Hands the directory's children to the listing callback, as the client
// part does, then answers the scripted code.
int scriptReaddir(void*, const zylws::ReaddirReq* req, void*) {
  ++script->readdirs;
  script->lastSnapshot = static_cast<int>(req->snapshot);
  std::string dir = req->path;
  std::vector<fsrpc::StatLink> list;
  std::vector<std::string> names, targets;
  for (const auto& [path, node] : script->tree) {
    if (path.size() <= dir.size() + 1 || path.compare(0, dir.size() + 1, dir + "/") != 0) continue;
    if (path.find('/', dir.size() + 1) != std::string::npos) continue;
    names.push_back(path.substr(dir.size() + 1));
    targets.push_back(node.target);
  }
  size_t i = 0;
  for (const auto& [path, node] : script->tree) {
    if (i < names.size() && path == dir + "/" + names[i]) {
      fsrpc::StatLink e;
      e.name = names[i].data();
      e.st = node.st;
      e.targetlink = targets[i].data();
      list.push_back(e);
      ++i;
    }
  }
  ReaddirCallback(dir.c_str(), dir.c_str(), static_cast<int>(req->snapshot), list.data(),
                  static_cast<int>(list.size()));
  return script->readdirCode;
}

std::string ReadFile(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return {};
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// ---- the cases ----------------------------------------------------------------------

enum class Caller { Root, Lookup, Getattrs, Readdir, Open, Rename, Setattr };

// What the entry is before the call.
enum class Prep {
  None,           // no record
  Placeholder,    // learnt by a lookup: remote/remote, sync time 0
  Fetched,        // content fetched at the current sync time
  FetchedStale,   // fetched, then the export's sync time moved on
  Local,          // made through the cache, RemoteSync 0
  LocalSynced,    // made through the cache, RemoteSync 1
  Tombstone,      // vanished below a mount point, current
  TombstoneStale, // the same, before the current sync time
  Listed,         // a directory listed at the current sync time
  ListedStale,    // the same, before the current sync time
};

// What the entry's record is after the call.
enum class Want {
  NoRecord,     // neither record nor data
  Placeholder,  // remote/remote, sync time 0, data not the content
  Fetched,      // remote/local at the current sync time, data = on-prem content
  Truncating,   // remote/local at the current sync time, nothing transferred
  Kept,         // byte for byte as before the call
  Tombstone,    // deleted/deleted at the current sync time, data kept
  Listed,       // a directory record remote/local at the current sync time
};

struct Case {
  const char* name;
  Caller caller;
  std::uint32_t openFlags = 0;  // the host's FSAL_O_* of an open
  std::string entry = "/proj/f";
  // settings and markers (letters of the marker files in /proj's meta
  // directory: m fetch, s lock sync, a mount point, n not cached, t stream)
  bool upload = true, sync = false, download = false, archive = false;
  std::string include, exclude;
  std::string markers;
  std::string entryMarkers;  // in the entry's own meta directory (a listed directory)
  Prep prep = Prep::None;
  // the on-prem side after the preparation
  bool changed = false;  // the entry's content and size changed
  bool gone = false;     // the entry was removed
  int getattrCode = 0, readdirCode = 0;
  // expected
  int result = 0;
  int getattrs = 0, getfiles = 0, readdirs = 0;
  int snapshot = -1;  // the mode of the last listing, when one ran
  Want want = Want::Kept;
  int writeThrough = -1;  // -1: not asked
  std::function<void(class LookupTable&)> more = nullptr;
};

class LookupTable : public ::testing::Test {
 public:
  void Build(const Case& c) {
    dir = testsupport::MakeTempDir("zylfs-table-");
    Params p;
    p.Cache_Dir = dir + "/cache";
    p.Upload_Enable = c.upload;
    p.Sync_Enable = c.sync;
    p.Download_Enable = c.download;
    p.Archive = c.archive;
    p.Upload_include = c.include;
    p.Upload_exclude = c.exclude;
    p.Local_UserId = static_cast<std::int32_t>(::getuid());
    p.Local_GroupId = static_cast<std::int32_t>(::getgid());
    ex = NewExport(p);
    ASSERT_EQ(InitCache(*ex), 0);
    ex->ops.getattr = scriptGetattr;
    ex->ops.getattr2 = scriptGetattr;
    ex->ops.getfile = scriptGetfile;
    ex->ops.readlink = scriptReadlink;
    ex->ops.readdir = scriptReaddir;
    ex->logpath = nullptr;
    EnableListing(*ex);
    sc = Script{};
    script = &sc;
    sc.tree["/proj"] = {Attrs(040755, 4096), "", ""};
    sc.tree["/proj/f"] = {Attrs(0100644, 12), "remote-bytes", ""};
    sc.tree["/proj/d"] = {Attrs(040755, 4096), "", ""};
    sc.tree["/proj/d/a"] = {Attrs(0100644, 2), "aa", ""};
    sc.tree["/proj/d/b"] = {Attrs(0100640, 3), "bbb", ""};
    sc.tree["/proj/d/c..."] = {Attrs(0100644, 1), "c", ""};
    sc.tree["/proj/l"] = {Attrs(0120777, 1), "", "f"};
    sc.tree["/proj/p"] = {Attrs(010644, 0), "", ""};
    // The export's root /proj, listed at the current sync time.
    ASSERT_EQ(CreateDir(*ex, "", "proj", false, sc.tree["/proj"].st), 0);
    WriteRec("/proj", REMOTE, LOCAL, true, 0, sc.tree["/proj"].st);
    ex->SetExportRoot(ex->dataRoot + "/proj");
  }
  void TearDown() override {
    script = nullptr;
    if (!dir.empty()) fs::remove_all(dir);
  }

  void WriteRec(const std::string& entry, std::uint32_t origin, std::uint32_t loc, bool current, int remoteSync,
                const struct stat& st) {
    CacheStatRecord r;
    r.Origin = origin;
    r.CurrentLocation = loc;
    r.SyncTime = current ? static_cast<std::uint64_t>(ex->syncTime) : 0;
    r.RemoteSync = remoteSync;
    r.st = StatImage::From(st);
    int fd = OpenBeneath(ex->metaRoot, entry.substr(1) + ".stat", O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << entry;
    ASSERT_EQ(WriteRecordFd(fd, r), 0);
    ::close(fd);
  }
  void Marker(const std::string& dirEntry, char letter) {
    static const std::map<char, std::string_view> names = {{'m', kMarkerFetch}, {'s', kMarkerSync},
                                                           {'a', kMarkerAutomount}, {'n', kMarkerNoCache},
                                                           {'t', kMarkerStream}};
    fs::create_directories(ex->metaRoot + dirEntry);
    std::ofstream(ex->metaRoot + dirEntry + "/" + std::string(names.at(letter)));
  }
  void NewSyncTime() { ex->syncTime += 7; }

  void Prepare(const Case& c) {
    const std::string& e = c.entry;
    const struct stat st = sc.tree[e].st;
    switch (c.prep) {
      case Prep::None:
        break;
      case Prep::Placeholder:
        WriteRec(e, REMOTE, REMOTE, false, 0, st);
        CreateDataPath(*ex, e, nullptr, st);
        break;
      case Prep::Fetched:
      case Prep::FetchedStale:
        WriteRec(e, REMOTE, REMOTE, false, 0, st);
        CreateDataPath(*ex, e, nullptr, st);
        ASSERT_EQ(GetRemoteFile(*ex, e, false, false, st), 0);
        if (c.prep == Prep::FetchedStale) NewSyncTime();
        break;
      case Prep::Local:
      case Prep::LocalSynced:
        WriteRec(e, LOCAL, LOCAL, true, c.prep == Prep::LocalSynced ? 1 : 0, st);
        std::ofstream(Data(e)) << "local-bytes!";
        break;
      case Prep::Tombstone:
      case Prep::TombstoneStale:
        WriteRec(e, REMOTE, REMOTE, false, 0, st);
        CreateDataPath(*ex, e, nullptr, st);
        RemoveEntry(*ex, e, true);
        if (c.prep == Prep::TombstoneStale) NewSyncTime();
        break;
      case Prep::Listed:
      case Prep::ListedStale:
        ASSERT_EQ(CreateDir(*ex, "/proj", e.substr(std::string("/proj/").size()), true, st), 0);
        ASSERT_EQ(GetRemoteDir(*ex, e, 1, st), 0);
        if (c.prep == Prep::ListedStale) NewSyncTime();
        break;
    }
    for (char m : c.markers) Marker("/proj", m);
    for (char m : c.entryMarkers) Marker(e, m);
    if (c.changed) {
      sc.tree[e].content = "changed on-prem";
      sc.tree[e].st.st_size = static_cast<off_t>(sc.tree[e].content.size());
      sc.tree[e].st.st_mtim.tv_sec += 60;
    }
    if (c.gone) sc.tree.erase(e);
    sc.getattrCode = c.getattrCode;
    sc.readdirCode = c.readdirCode;
    sc.getattrs = sc.getfiles = sc.readdirs = 0;
    sc.lastSnapshot = -1;
  }

  int Call(const Case& c, int* writeThrough) {
    std::string path = Data(c.entry);
    std::string parent = path.substr(0, path.rfind('/'));
    std::string base = path.substr(path.rfind('/') + 1);
    LookupArgs a;
    switch (c.caller) {
      case Caller::Root:
        a.exportRoot = true;
        return LookupCache(*ex, path.c_str(), nullptr, a);
      case Caller::Lookup:
        return LookupName(*ex, parent.c_str(), base.c_str());
      case Caller::Getattrs:
        return GetattrCheck(*ex, path.c_str());
      case Caller::Readdir:
        return ReaddirCheck(*ex, path.c_str());
      case Caller::Open:
        return EnsureCached(*ex, path.c_str(), zylfs_open_create_like(c.openFlags) != 0, writeThrough);
      case Caller::Rename:
      case Caller::Setattr:
        a.fetch = true;
        return LookupCache(*ex, path.c_str(), nullptr, a);
    }
    return 0;
  }

  std::string Data(const std::string& entry) const { return ex->dataRoot + entry; }
  std::string Rec(const std::string& entry) const { return ex->metaRoot + entry + ".stat"; }
  std::optional<CacheStatRecord> Record(const std::string& entry) const {
    std::string b = ReadFile(Rec(entry));
    if (b.size() != CacheStatRecord::kSize) return std::nullopt;
    CacheStatRecord::Bytes bytes{};
    std::memcpy(bytes.data(), b.data(), bytes.size());
    return CacheStatRecord::Decode(bytes);
  }
  bool Exists(const std::string& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  testsupport::FdCheck fds;  // first: made before and gone after all else here
  std::string dir;
  std::unique_ptr<Export> ex;
  Script sc;
};

// "/proj" and n levels of 250-byte names.
std::string DeepPath(int n) {
  std::string p = "/proj";
  for (int i = 0; i < n; ++i) p += "/" + std::string(250, static_cast<char>('a' + i));
  return p;
}

constexpr std::uint32_t R = kOpenRead, W = kOpenWrite, T = kOpenTrunc;

const Case kCases[] = {
    // A name the cache does not know.
    {.name = "unknown name without the fetch marker stays unknown", .caller = Caller::Lookup,
     .want = Want::NoRecord},
    {.name = "unknown name under the fetch marker gets a placeholder", .caller = Caller::Lookup, .markers = "m",
     .getattrs = 1, .want = Want::Placeholder},
    {.name = "fetch marker without Upload_Enable asks nothing", .caller = Caller::Lookup, .upload = false,
     .markers = "m", .want = Want::NoRecord},
    {.name = "excluded by the fetch filter", .caller = Caller::Lookup, .exclude = "*.txt#*f", .markers = "m",
     .want = Want::NoRecord},
    {.name = "include filter: a star matches the slash", .caller = Caller::Lookup, .include = "/pr*", .markers = "m",
     .getattrs = 1, .want = Want::Placeholder},
    {.name = "include filter that matches nothing", .caller = Caller::Lookup, .include = "#*.txt#", .markers = "m",
     .want = Want::NoRecord},
    {.name = "getattrs of an unknown name records it", .caller = Caller::Getattrs, .markers = "m", .getattrs = 1,
     .want = Want::Placeholder},
    {.name = "open of an unknown name fetches it", .caller = Caller::Open, .openFlags = R, .markers = "m",
     .getattrs = 1, .getfiles = 1, .want = Want::Fetched},
    {.name = "open for writing with truncation transfers nothing", .caller = Caller::Open, .openFlags = W | T,
     .markers = "m", .getattrs = 1, .want = Want::Truncating},
    {.name = "open for reading and writing with truncation transfers", .caller = Caller::Open,
     .openFlags = R | W | T, .markers = "m", .getattrs = 1, .getfiles = 1, .want = Want::Fetched},
    {.name = "truncation without writing is no create-like open", .caller = Caller::Open, .openFlags = T,
     .markers = "m", .getattrs = 1, .getfiles = 1, .want = Want::Fetched},
    {.name = "rename source is fetched", .caller = Caller::Rename, .markers = "m", .getattrs = 1, .getfiles = 1,
     .want = Want::Fetched},
    {.name = "setattr is fetched", .caller = Caller::Setattr, .markers = "m", .getattrs = 1, .getfiles = 1,
     .want = Want::Fetched},
    {.name = "unknown name that the on-prem side does not have", .caller = Caller::Lookup, .markers = "m",
     .gone = true, .getattrs = 1, .want = Want::NoRecord},
    {.name = "unknown name, transport time-out", .caller = Caller::Lookup, .markers = "m", .getattrCode = 10006,
     .result = -10006, .getattrs = 1, .want = Want::NoRecord},
    {.name = "getattrs fails on a transport time-out", .caller = Caller::Getattrs, .markers = "m",
     .getattrCode = 10006, .result = -10006, .getattrs = 1, .want = Want::NoRecord},
    {.name = "getattrs lets other on-prem answers pass", .caller = Caller::Getattrs, .markers = "a",
     .getattrCode = 13, .getattrs = 1, .want = Want::NoRecord},
    {.name = "lock-synced directory asks without the fetch marker", .caller = Caller::Lookup, .sync = true,
     .markers = "s", .getattrs = 1, .want = Want::Placeholder},
    {.name = "sync marker without Sync_Enable is no lock sync", .caller = Caller::Lookup, .markers = "s",
     .want = Want::NoRecord},
    {.name = "not-cached marker: nothing below is cached", .caller = Caller::Open, .openFlags = R, .markers = "mn",
     .want = Want::NoRecord},
    {.name = "below a mount point the content comes at lookup", .caller = Caller::Lookup, .markers = "a",
     .getattrs = 1, .getfiles = 1, .want = Want::Fetched},
    {.name = "Archive fetches at lookup", .caller = Caller::Lookup, .archive = true, .markers = "m", .getattrs = 1,
     .getfiles = 1, .want = Want::Fetched},
    {.name = "readdir of a directory without a record lists nothing", .caller = Caller::Readdir,
     .entry = "/proj/d", .markers = "m", .want = Want::NoRecord},
    {.name = "a path too long is refused, not cut", .caller = Caller::Lookup,
     .entry = DeepPath(17), .markers = "m",
     .result = -ENAMETOOLONG, .want = Want::NoRecord},

    // A record that is there.
    {.name = "current fetched file: no remote call at lookup", .caller = Caller::Lookup, .prep = Prep::Fetched},
    {.name = "current fetched file: no remote call at open", .caller = Caller::Open, .openFlags = R,
     .prep = Prep::Fetched},
    {.name = "stale fetched file unchanged on-prem: compared, not fetched", .caller = Caller::Open, .openFlags = R,
     .prep = Prep::FetchedStale, .getattrs = 1},
    {.name = "stale fetched file changed on-prem: open fetches it again", .caller = Caller::Open, .openFlags = R,
     .prep = Prep::FetchedStale, .changed = true, .getattrs = 1, .getfiles = 1, .want = Want::Fetched},
    {.name = "stale fetched file changed on-prem: a lookup leaves the content", .caller = Caller::Lookup,
     .prep = Prep::FetchedStale, .changed = true, .getattrs = 1},
    {.name = "stale fetched file, transport time-out", .caller = Caller::Open, .openFlags = R,
     .prep = Prep::FetchedStale, .getattrCode = 10006, .result = -10006, .getattrs = 1},
    {.name = "placeholder: a lookup asks nothing", .caller = Caller::Lookup, .prep = Prep::Placeholder},
    {.name = "placeholder: getattrs asks nothing", .caller = Caller::Getattrs, .prep = Prep::Placeholder},
    {.name = "placeholder: open fetches on its record", .caller = Caller::Open, .openFlags = R,
     .prep = Prep::Placeholder, .getfiles = 1, .want = Want::Fetched},
    {.name = "made through the cache, not lock-synced: no remote call", .caller = Caller::Open, .openFlags = R,
     .prep = Prep::LocalSynced},
    {.name = "made through the cache, lock-synced, never synced: no remote call", .caller = Caller::Lookup,
     .sync = true, .markers = "s", .prep = Prep::Local},
    {.name = "made through the cache, lock-synced and synced, gone on-prem: removed", .caller = Caller::Lookup,
     .sync = true, .markers = "s", .prep = Prep::LocalSynced, .gone = true, .getattrs = 1, .want = Want::NoRecord},
    {.name = "current tombstone below a mount point stays deleted", .caller = Caller::Open, .openFlags = R,
     .markers = "a", .prep = Prep::Tombstone},
    {.name = "stale tombstone below a mount point is fetched again", .caller = Caller::Lookup, .markers = "a",
     .prep = Prep::TombstoneStale, .getattrs = 1, .getfiles = 1, .want = Want::Fetched},
    {.name = "below a mount point, lock-synced, gone on-prem: tombstone", .caller = Caller::Lookup, .sync = true,
     .markers = "as", .prep = Prep::Fetched, .gone = true, .getattrs = 1, .want = Want::Tombstone},
    {.name = "write-through under the stream marker", .caller = Caller::Open, .openFlags = R, .download = true,
     .markers = "t", .prep = Prep::Fetched, .writeThrough = 1},
    {.name = "stream marker without Download_Enable", .caller = Caller::Open, .openFlags = R, .markers = "t",
     .prep = Prep::Fetched, .writeThrough = 0},

    // Directories and listings.
    {.name = "stale export root is compared and listed in snapshot mode", .caller = Caller::Root, .entry = "/proj",
     .prep = Prep::None, .getattrs = 1, .readdirs = 1, .snapshot = 1, .want = Want::Listed,
     .more =
         [](LookupTable& t) {
           // Every listed entry has its record and placeholder: a link is
           // local at once, a named pipe is a regular placeholder.
           auto f = t.Record("/proj/f");
           ASSERT_TRUE(f);
           EXPECT_EQ(f->Origin, REMOTE);
           EXPECT_EQ(f->CurrentLocation, REMOTE);
           EXPECT_EQ(fs::file_size(t.Data("/proj/f")), 12u);
           auto l = t.Record("/proj/l");
           ASSERT_TRUE(l);
           EXPECT_EQ(l->CurrentLocation, LOCAL);
           EXPECT_EQ(fs::read_symlink(t.Data("/proj/l")), "f");
           EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.Data("/proj/p"))));
           EXPECT_TRUE(fs::is_directory(t.Data("/proj/d")));
           EXPECT_TRUE(t.Record("/proj/d"));
         }},
    {.name = "readdir of a current listed directory lists nothing", .caller = Caller::Readdir, .entry = "/proj/d",
     .prep = Prep::Listed},
    {.name = "readdir of a stale listed directory lists nothing", .caller = Caller::Readdir, .entry = "/proj/d",
     .prep = Prep::ListedStale},
    {.name = "lookup of a stale listed directory lists it again", .caller = Caller::Lookup, .entry = "/proj/d",
     .prep = Prep::ListedStale, .getattrs = 1, .readdirs = 1, .snapshot = 1, .want = Want::Listed},
    {.name = "listing that answers 30000 marks a mount point", .caller = Caller::Lookup, .entry = "/proj/d",
     .prep = Prep::ListedStale, .readdirCode = 30000, .getattrs = 1, .readdirs = 1, .snapshot = 1,
     .want = Want::Listed,
     .more =
         [](LookupTable& t) {
           EXPECT_TRUE(t.Exists(t.ex->metaRoot + "/proj/d/zylvanta.astat"));
           EXPECT_EQ(t.Record("/proj/d")->AutomountPath, 1);
         }},
    {.name = "lock-synced listing prunes what vanished, keeping a ...stat data file", .caller = Caller::Readdir,
     .entry = "/proj/d", .sync = true, .entryMarkers = "s", .prep = Prep::Listed, .readdirs = 1, .snapshot = 0,
     .more =
         [](LookupTable& t) {
           EXPECT_TRUE(t.Record("/proj/d/a"));
           EXPECT_TRUE(t.Exists(t.Data("/proj/d/a")));
           EXPECT_FALSE(t.Exists(t.Rec("/proj/d/b")));
           EXPECT_FALSE(t.Exists(t.Data("/proj/d/b")));
           EXPECT_FALSE(t.Exists(t.Rec("/proj/d/c...")));
           EXPECT_TRUE(t.Exists(t.Data("/proj/d/c...")));
         }},
    {.name = "lock-synced listing that fails undoes its marks", .caller = Caller::Readdir, .entry = "/proj/d",
     .sync = true, .entryMarkers = "s", .prep = Prep::Listed, .readdirCode = 10006, .readdirs = 1, .snapshot = 0,
     .more =
         [](LookupTable& t) {
           for (const char* e : {"/proj/d/a", "/proj/d/b", "/proj/d/c..."}) {
             auto r = t.Record(e);
             ASSERT_TRUE(r) << e;
             EXPECT_EQ(r->Origin, REMOTE) << e;
             EXPECT_TRUE(t.Exists(t.Data(e))) << e;
           }
         }},
};

TEST_F(LookupTable, Decisions) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Build(c);
    if (HasFatalFailure()) return;
    // The entries of the listings below vanish on-prem only after the
    // preparation listed them.
    bool pruneCase = !c.entryMarkers.empty();
    Prepare(c);
    if (HasFatalFailure()) return;
    if (pruneCase) {
      sc.tree.erase("/proj/d/b");
      sc.tree.erase("/proj/d/c...");
    }
    if (c.caller == Caller::Root) NewSyncTime();
    std::optional<CacheStatRecord> before = Record(c.entry);
    std::string dataBefore = ReadFile(Data(c.entry));
    int wt = 7;
    int r = Call(c, c.writeThrough >= 0 ? &wt : nullptr);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(sc.getattrs, c.getattrs) << "getattr calls";
    EXPECT_EQ(sc.getfiles, c.getfiles) << "getfile calls";
    EXPECT_EQ(sc.readdirs, c.readdirs) << "listings";
    if (c.snapshot >= 0) {
      EXPECT_EQ(sc.lastSnapshot, c.snapshot) << "listing mode";
    }
    if (c.writeThrough >= 0) {
      EXPECT_EQ(wt, c.writeThrough);
    }
    auto after = Record(c.entry);
    std::uint64_t now = static_cast<std::uint64_t>(ex->syncTime);
    switch (c.want) {
      case Want::NoRecord:
        EXPECT_FALSE(after);
        EXPECT_FALSE(c.entry.size() < PATH_MAX && Exists(Data(c.entry)));
        break;
      case Want::Placeholder:
        ASSERT_TRUE(after);
        EXPECT_EQ(after->Origin, REMOTE);
        EXPECT_EQ(after->CurrentLocation, REMOTE);
        EXPECT_EQ(after->SyncTime, 0u);
        EXPECT_EQ(fs::file_size(Data(c.entry)), 12u);
        EXPECT_NE(ReadFile(Data(c.entry)), sc.tree[c.entry].content);
        break;
      case Want::Fetched:
        ASSERT_TRUE(after);
        EXPECT_EQ(after->Origin, REMOTE);
        EXPECT_EQ(after->CurrentLocation, LOCAL);
        EXPECT_EQ(after->SyncTime, now);
        EXPECT_EQ(after->Modified, 0);
        EXPECT_EQ(after->RemoteSync, 0);
        EXPECT_EQ(ReadFile(Data(c.entry)), sc.tree[c.entry].content);
        break;
      case Want::Truncating:
        ASSERT_TRUE(after);
        EXPECT_EQ(after->CurrentLocation, LOCAL);
        EXPECT_EQ(after->SyncTime, now);
        EXPECT_NE(ReadFile(Data(c.entry)), sc.tree[c.entry].content);
        break;
      case Want::Kept:
        EXPECT_EQ(after, before);
        EXPECT_EQ(ReadFile(Data(c.entry)), dataBefore);
        break;
      case Want::Tombstone:
        ASSERT_TRUE(after);
        EXPECT_EQ(after->Origin, DELETED);
        EXPECT_EQ(after->CurrentLocation, DELETED);
        EXPECT_EQ(after->SyncTime, now);
        EXPECT_EQ(ReadFile(Data(c.entry)), dataBefore);
        break;
      case Want::Listed:
        ASSERT_TRUE(after);
        EXPECT_EQ(after->Origin, REMOTE);
        EXPECT_EQ(after->CurrentLocation, LOCAL);
        EXPECT_EQ(after->SyncTime, now);
        break;
    }
    if (c.more) c.more(*this);
    TearDown();
    dir.clear();
  }
}

// A lock-synced lookup asks the on-prem side every time: a name it just
// reported absent and created there since (by a holder of a forwarded lock,
// say) is found by the next lookup, not hidden until a create here would
// replace it.
TEST_F(LookupTable, LockSyncedNameCreatedOnPremIsSeenByTheNextLookup) {
  Case c{.name = "lock-synced", .caller = Caller::Lookup, .entry = "/proj/new", .sync = true, .markers = "s"};
  Build(c);
  Prepare(c);
  sc.tree.erase(c.entry);  // not on-prem yet
  const std::string parent = Data("/proj");
  ASSERT_EQ(LookupName(*ex, parent.c_str(), "new"), 0);
  EXPECT_EQ(sc.getattrs, 1);
  EXPECT_FALSE(Record("/proj/new"));

  sc.tree["/proj/new"] = {Attrs(0100644, 5), "fresh", ""};
  ASSERT_EQ(LookupName(*ex, parent.c_str(), "new"), 0);
  EXPECT_EQ(sc.getattrs, 2);
  auto rec = Record("/proj/new");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Origin, REMOTE);
  EXPECT_TRUE(Exists(Data("/proj/new")));
}

// After a directory is listed again in snapshot mode, a record that the
// listing did not confirm and that is still marked UNKNOWN is removed (its
// data stays), and an entry whose content was fetched and did not change
// keeps its record: it is not fetched again.
TEST_F(LookupTable, SnapshotListingRemovesUnknownRecordsAndKeepsUnchangedOnes) {
  Case c{.name = "relisting", .caller = Caller::Lookup, .entry = "/proj/d", .prep = Prep::Listed};
  Build(c);
  Prepare(c);
  auto a = sc.tree["/proj/d/a"].st;
  ASSERT_EQ(GetRemoteFile(*ex, "/proj/d/a", false, false, a), 0);
  WriteRec("/proj/d/zz", UNKNOWN, REMOTE, false, 0, Attrs(0100644, 4));
  std::ofstream(Data("/proj/d/zz")) << "kept";
  NewSyncTime();
  sc.getfiles = sc.readdirs = 0;

  ASSERT_EQ(LookupName(*ex, Data("/proj").c_str(), "d"), 0);
  EXPECT_EQ(sc.readdirs, 1);
  EXPECT_FALSE(Exists(Rec("/proj/d/zz")));
  EXPECT_EQ(ReadFile(Data("/proj/d/zz")), "kept");
  auto ra = Record("/proj/d/a");
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->CurrentLocation, LOCAL);
  EXPECT_EQ(ra->SyncTime, static_cast<std::uint64_t>(ex->syncTime));
  ASSERT_EQ(EnsureCached(*ex, Data("/proj/d/a").c_str(), false, nullptr), 0);
  EXPECT_EQ(sc.getfiles, 0);
  EXPECT_EQ(ReadFile(Data("/proj/d/a")), "aa");
}

// getattrs lets the local file answer when the record lock is not granted
// (another process writes the record), and fails only when the record
// cannot be read or the transport timed out; a lookup reports the lock.
TEST_F(LookupTable, GetattrsFailsOnlyOnUnreadableRecordOrTimeout) {
  Case c{.name = "getattrs", .caller = Caller::Getattrs, .prep = Prep::Fetched};
  Build(c);
  Prepare(c);
  std::string path = Data("/proj/f");
  int held = ::open(Rec("/proj/f").c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(LockRecord(held, F_WRLCK, kExclusiveLockLen), 0);
  EXPECT_EQ(GetattrCheck(*ex, path.c_str()), 0);
  EXPECT_EQ(LookupName(*ex, Data("/proj").c_str(), "f"), kLockNotGranted);
  ::close(held);
  ASSERT_EQ(::truncate(Rec("/proj/f").c_str(), 100), 0);
  EXPECT_EQ(GetattrCheck(*ex, path.c_str()), -5);
  // The export root that is the data root itself: nothing to ask.
  ex->SetExportRoot(ex->dataRoot);
  LookupArgs root;
  root.exportRoot = true;
  EXPECT_EQ(LookupCache(*ex, ex->dataRoot.c_str(), nullptr, root), 0);
  EXPECT_EQ(sc.getattrs, 0);
}

// The fetch filter refuses a path that no path can be, instead of matching
// the first 4095 bytes of it.
TEST_F(LookupTable, FilterRefusesPathsTooLong) {
  Case c{.name = "filter", .caller = Caller::Lookup};
  Build(c);
  ex->params.Upload_exclude = "/proj/secret*";
  std::string longPath = "/proj/" + std::string(4089, 'x');
  EXPECT_EQ(Filtered(*ex, "/proj/secret/a", 0), 1);
  EXPECT_EQ(Filtered(*ex, "/proj/open/a", 0), 0);
  EXPECT_EQ(Filtered(*ex, longPath, 0), 0);
  EXPECT_EQ(Filtered(*ex, longPath + "/secret", 0), -ENAMETOOLONG);
  ex->params.Upload_include = "*/wanted";
  std::string tooLong(4090, 'x');
  tooLong.append("/wanted");
  EXPECT_EQ(Filtered(*ex, tooLong, 0), -ENAMETOOLONG);
}

}  // namespace

namespace {

// A snapshot listing leaves a sub-directory that is not cached without a
// record and makes its data path the link that its marker names; an empty
// marker leaves it as it is.
TEST_F(LookupTable, NotCachedDirectoryBecomesTheLinkItsMarkerNames) {
  Case c{.name = "not cached", .caller = Caller::Root, .entry = "/proj"};
  Build(c);
  sc.tree["/proj/e"] = {Attrs(040755, 4096), "", ""};
  fs::create_directories(ex->metaRoot + "/proj/d");
  fs::create_directories(ex->dataRoot + "/proj/d");
  std::ofstream(ex->metaRoot + "/proj/d/zylvanta.nstat") << " /mnt/elsewhere \n second line ignored";
  fs::create_directories(ex->metaRoot + "/proj/e");
  std::ofstream(ex->metaRoot + "/proj/e/zylvanta.nstat");
  NewSyncTime();
  LookupArgs root;
  root.exportRoot = true;
  ASSERT_EQ(LookupCache(*ex, Data("/proj").c_str(), nullptr, root), 0);
  EXPECT_EQ(sc.readdirs, 1);
  EXPECT_EQ(fs::read_symlink(Data("/proj/d")), "/mnt/elsewhere");
  EXPECT_FALSE(Exists(Rec("/proj/d")));
  EXPECT_FALSE(Exists(Rec("/proj/e")));
  EXPECT_FALSE(fs::is_symlink(Data("/proj/e")));
  EXPECT_TRUE(Record("/proj/f"));  // the other entries are listed as ever
  // A second listing finds the link in place.
  NewSyncTime();
  ASSERT_EQ(LookupCache(*ex, Data("/proj").c_str(), nullptr, root), 0);
  EXPECT_EQ(fs::read_symlink(Data("/proj/d")), "/mnt/elsewhere");
  // A marker that names another place moves the link there.
  std::ofstream(ex->metaRoot + "/proj/d/zylvanta.nstat", std::ios::trunc) << "/mnt/moved\n";
  NewSyncTime();
  ASSERT_EQ(LookupCache(*ex, Data("/proj").c_str(), nullptr, root), 0);
  EXPECT_EQ(fs::read_symlink(Data("/proj/d")), "/mnt/moved");
}

}  // namespace

namespace {

// Renames the data root away once the listing has handed over its entries,
// so that what the listing wrote cannot be made durable.
std::string* vanishingRoot = nullptr;
int readdirThenLoseDataRoot(void* a, const zylws::ReaddirReq* req, void* b) {
  int r = scriptReaddir(a, req, b);
  fs::rename(*vanishingRoot, *vanishingRoot + ".away");
  return r;
}

// A listing whose entries could not be made durable is not complete: it
// answers a failure and its directory's record does not say it is listed.
TEST_F(LookupTable, ListingNotMadeDurableIsNotListed) {
  Case c{.name = "not durable", .caller = Caller::Lookup, .entry = "/proj/d"};
  Build(c);
  ASSERT_EQ(CreateDir(*ex, "/proj", "d", true, sc.tree["/proj/d"].st), 0);
  vanishingRoot = &ex->dataRoot;
  ex->ops.readdir = readdirThenLoseDataRoot;
  EXPECT_NE(GetRemoteDir(*ex, "/proj/d", 1, sc.tree["/proj/d"].st), 0);
  vanishingRoot = nullptr;
  fs::rename(ex->dataRoot + ".away", ex->dataRoot);
  auto r = Record("/proj/d");
  EXPECT_FALSE(r && r->CurrentLocation == LOCAL);
}

// A listing skips the names that the cache's layout cannot hold, as a
// lookup does, also against a record that the same listing wrote a moment
// before: a directory "x.stat" beside a file "x", a directory named like a
// marker, a name whose record's name would be too long.
TEST_F(LookupTable, ListingSkipsNamesTheLayoutCannotHold) {
  Case c{.name = "layout", .caller = Caller::Lookup, .entry = "/proj/d"};
  Build(c);
  ASSERT_EQ(CreateDir(*ex, "/proj", "d", true, sc.tree["/proj/d"].st), 0);
  std::string longName(251, 'n'), fits(250, 'n');
  sc.tree["/proj/d/x"] = {Attrs(0100644, 1), "x", ""};
  sc.tree["/proj/d/x.stat"] = {Attrs(040755, 4096), "", ""};
  sc.tree["/proj/d/zylvanta.nstat"] = {Attrs(040755, 4096), "", ""};
  sc.tree["/proj/d/" + longName] = {Attrs(0100644, 1), "l", ""};
  sc.tree["/proj/d/" + fits] = {Attrs(0100644, 1), "f", ""};
  testsupport::LogLines lines;
  ASSERT_EQ(GetRemoteDir(*ex, "/proj/d", 1, sc.tree["/proj/d"].st), 0);
  for (const std::string& n : {std::string("x"), fits, std::string("a")}) EXPECT_TRUE(Record("/proj/d/" + n)) << n;
  for (const std::string& n : {std::string("x.stat"), std::string("zylvanta.nstat"), longName}) {
    EXPECT_EQ(lines.Count("Skipping /proj/d/" + n + ":"), 1) << n;
    EXPECT_FALSE(Exists(Rec("/proj/d/" + n))) << n;
    EXPECT_FALSE(Exists(Data("/proj/d/" + n))) << n;
  }
  EXPECT_TRUE(fs::is_regular_file(Rec("/proj/d/x")));
  EXPECT_FALSE(Exists(ex->metaRoot + "/proj/d/zylvanta.nstat"));
}

}  // namespace

namespace {

// What an NFS client does while the listing writes an entry: it creates a
// file of the listed name, with content and a record of its own. Run as the
// on-prem link read of the entry, which the listing makes between finding
// the name absent and writing its placeholder.
LookupTable* racingTable = nullptr;
int readlinkWhileClientCreates(const char*, char* buf, size_t len) {
  std::ofstream(racingTable->Data("/proj/d/ln")) << "client-bytes";
  racingTable->WriteRec("/proj/d/ln", LOCAL, LOCAL, true, 0, Attrs(0100644, 12));
  std::strncpy(buf, "elsewhere", len);
  return 0;
}

// A listing that finds a name absent and loses the race to a client's
// create of it leaves the client's file and record as the client made them.
TEST_F(LookupTable, ListingLeavesAFileCreatedMeanwhileIntact) {
  Case c{.name = "race", .caller = Caller::Lookup, .entry = "/proj/d"};
  for (int snapshot : {0, 1}) {
    SCOPED_TRACE(snapshot);
    Build(c);
    ASSERT_EQ(CreateDir(*ex, "/proj", "d", true, sc.tree["/proj/d"].st), 0);
    sc.tree["/proj/d/ln"] = {Attrs(0120777, 9), "", ""};  // listed without its target
    racingTable = this;
    ex->ops.readlink = readlinkWhileClientCreates;
    testsupport::LogLines lines;
    ASSERT_EQ(GetRemoteDir(*ex, "/proj/d", snapshot, sc.tree["/proj/d"].st), 0);
    racingTable = nullptr;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Data("/proj/d/ln"))));
    EXPECT_EQ(ReadFile(Data("/proj/d/ln")), "client-bytes");
    auto r = Record("/proj/d/ln");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Origin, LOCAL);
    EXPECT_EQ(r->st.size, 12);
    EXPECT_EQ(lines.Count("Skipping /proj/d/ln:"), 1);
    EXPECT_TRUE(Record("/proj/d/a"));  // the other entries are listed as ever
    TearDown();
    dir.clear();
  }
}

// An entry whose data or record cannot be looked at for a reason other
// than its absence (here a link that a client put in place of the listed
// directory's data directory) is skipped: its record, made here and not
// written back yet, stays as it is.
TEST_F(LookupTable, ListingSkipsAnEntryItCannotLookAt) {
  Case c{.name = "unreadable", .caller = Caller::Lookup, .entry = "/proj/d"};
  for (int snapshot : {0, 1}) {
    SCOPED_TRACE(snapshot);
    Build(c);
    ASSERT_EQ(CreateDir(*ex, "/proj", "d", true, sc.tree["/proj/d"].st), 0);
    WriteRec("/proj/d/a", LOCAL, LOCAL, true, 0, Attrs(0100644, 12));
    std::ofstream(Data("/proj/d/a")) << "local-bytes!";
    const std::string before = ReadFile(Rec("/proj/d/a"));
    fs::rename(Data("/proj/d"), Data("/proj/d.real"));
    fs::create_directory_symlink("d.real", Data("/proj/d"));
    testsupport::LogLines lines;
    GetRemoteDir(*ex, "/proj/d", snapshot, sc.tree["/proj/d"].st);
    EXPECT_EQ(ReadFile(Rec("/proj/d/a")), before);
    EXPECT_EQ(ReadFile(Data("/proj/d.real/a")), "local-bytes!");
    EXPECT_EQ(lines.Count("Skipping /proj/d/a:"), 1);
    TearDown();
    dir.clear();
  }
}

// A listing refuses a record path that is not a regular file (a FIFO that
// a local process left there) and does not wait on it. Should the listing
// wait all the same, the FIFO is opened here after a while to let it go,
// and the case fails.
TEST_F(LookupTable, ListingRefusesARecordThatIsNotAFile) {
  struct FifoCase {
    int snapshot;
    bool data;  // a placeholder is in place
  };
  Case c{.name = "fifo", .caller = Caller::Lookup, .entry = "/proj/d"};
  for (FifoCase f : {FifoCase{0, false}, FifoCase{1, false}, FifoCase{1, true}}) {
    SCOPED_TRACE(testing::Message() << "snapshot " << f.snapshot << " data " << f.data);
    Build(c);
    ASSERT_EQ(CreateDir(*ex, "/proj", "d", true, sc.tree["/proj/d"].st), 0);
    ASSERT_EQ(::mkfifo(Rec("/proj/d/a").c_str(), 0644), 0);
    if (f.data) std::ofstream(Data("/proj/d/a")) << "xx";
    testsupport::LogLines lines;
    auto listing = std::async(std::launch::async,
                              [&] { return GetRemoteDir(*ex, "/proj/d", f.snapshot, sc.tree["/proj/d"].st); });
    bool done = listing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!done) {
      int release = ::open(Rec("/proj/d/a").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      listing.wait();
      if (release >= 0) ::close(release);
    }
    EXPECT_TRUE(done) << "the listing waited on the FIFO";
    EXPECT_EQ(listing.get(), 0);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(Rec("/proj/d/a"))));
    EXPECT_EQ(lines.Count("Skipping /proj/d/a:"), 1);
    if (f.data) {
      EXPECT_EQ(ReadFile(Data("/proj/d/a")), "xx");
    }
    EXPECT_TRUE(Record("/proj/d/b"));  // the other entries are listed as ever
    TearDown();
    dir.clear();
  }
}

}  // namespace
