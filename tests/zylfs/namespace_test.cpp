// The steps that follow a namespace or attribute change of the VFS layer,
// and the record-lock decisions, case by case against a recording on-prem
// side: which change reaches the on-prem side, with what, and what the
// cache's records hold afterwards.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fsal/cache/context.h"
#include "fsal/cache/journal.h"
#include "fsal/cache/locks.h"
#include "fsal/cache/namespace.h"
#include "fsal/cache/record.h"
#include "fsal/cache/store.h"
#include "fsal/cache/writeback.h"
#include "tests/support/fds.h"
#include "tests/support/tls.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;
using namespace cache;

namespace {

using testsupport::ReadFile;

// ---- the recording on-prem side ------------------------------------------------------

struct Onprem {
  std::vector<std::string> calls;
  int code = 0;  // answer of unlink, rename, mkdir, putfile
  // Locks: the answer of a lock or release (0 granted), of the holder query
  // after a refusal, and the range a program on the on-prem side holds.
  int lockAnswer = 0;
  int queryAnswer = 0;
  struct flock holder {};
  int nextSlot = 7;
  std::set<int> openSlots;
};
Onprem* onprem = nullptr;

void Rec(std::string s) { onprem->calls.push_back(std::move(s)); }

int fUnlink(const char* p) {
  Rec(fmt::format("unlink {}", p));
  return onprem->code;
}
int fRename(const char* a, const char* b) {
  Rec(fmt::format("rename {} {}", a, b));
  return onprem->code;
}
int fFtruncate(const char* p, std::uint64_t n) {
  Rec(fmt::format("ftruncate {} {}", p, n));
  return 0;
}
int fFchmod(const char* p, std::uint64_t m) {
  Rec(fmt::format("fchmod {} {:o}", p, m));
  return 0;
}
int fUtimes(const char* p, const fsrpc::Time64* t) {
  Rec(fmt::format("utimes {} {}.{} {}.{}", p, t[0].sec, t[0].nsec, t[1].sec, t[1].nsec));
  return 0;
}
int fPutfile(const char*, const char* p, std::int64_t* id) {
  Rec(fmt::format("putfile {}{}", p, id ? " stream" : ""));
  return onprem->code;
}
int fMkdir(const char*, const char* p) {
  Rec(fmt::format("mkdir {}", p));
  return onprem->code;
}
int fLock(const char* p, int flags, int cmd, struct flock* lk, int slotIn, int* slotOut) {
  Rec(fmt::format("lock {} flags {:#x} cmd {} type {} {}+{} slot {}", p, flags, cmd, lk->l_type, lk->l_start,
                  lk->l_len, slotIn));
  int slot = slotIn > 0 ? slotIn : onprem->nextSlot++;
  onprem->openSlots.insert(slot);
  *slotOut = slot;
  if (cmd == 36) {
    if (flags == 2 && onprem->queryAnswer) return onprem->queryAnswer;
    if (onprem->holder.l_type != F_UNLCK)
      *lk = onprem->holder;
    else
      lk->l_type = F_UNLCK;
    return 0;
  }
  return onprem->lockAnswer;
}
int fClosefd(int slot) {
  Rec(fmt::format("closefd {}", slot));
  onprem->openSlots.erase(slot);
  return 0;
}


// An export rooted at /proj (entries /proj/...) with the recording side.
class Cache : public ::testing::Test {
 protected:
  void Build(bool download, bool sync = false, bool hier = false, std::string exclude = "") {
    dir = testsupport::MakeTempDir("zylfs-ns-");
    Params p;
    p.Cache_Dir = dir + "/cache";
    p.Download_Enable = download;
    p.Sync_Enable = sync;
    p.Hier_Enable = hier;
    p.Download_exclude = std::move(exclude);
    p.Local_UserId = static_cast<std::int32_t>(::getuid());
    p.Local_GroupId = static_cast<std::int32_t>(::getgid());
    ex = NewExport(p);
    ASSERT_EQ(InitCache(*ex), 0);
    ex->ops.unlink = fUnlink;
    ex->ops.rename = fRename;
    ex->ops.ftruncate = fFtruncate;
    ex->ops.fchmod = fFchmod;
    ex->ops.utimes = fUtimes;
    ex->ops.putfile = fPutfile;
    ex->ops.lock = fLock;
    ex->ops.closefd = fClosefd;
    ex->logpath = nullptr;
    SetRemoteMkdir(fMkdir);
    state = Onprem{};
    onprem = &state;
    fs::create_directories(ex->dataRoot + "/proj");
    fs::create_directories(ex->metaRoot + "/proj");
    ex->SetExportRoot(ex->dataRoot + "/proj");
  }
  void TearDown() override {
    SetRemoteMkdir(nullptr);
    onprem = nullptr;
    if (!dir.empty()) fs::remove_all(dir);
  }
  // Marker files by letter (d write-back, t write-through, s lock sync,
  // h a hereditary fetch marker) in a directory's meta directory.
  void Markers(const std::string& dirEntry, const std::string& letters) {
    static const std::map<char, std::pair<std::string_view, std::string>> names = {
        {'d', {kMarkerWriteBack, ""}},
        {'t', {kMarkerStream, ""}},
        {'s', {kMarkerSync, ""}},
        {'h', {kMarkerFetch, "h"}}};
    fs::create_directories(ex->metaRoot + dirEntry);
    for (char c : letters) {
      auto [name, body] = names.at(c);
      std::ofstream(ex->metaRoot + dirEntry + "/" + std::string(name)) << body;
    }
  }
  void Record(const std::string& entry) { ASSERT_EQ(MetadataUpdate(*ex, entry, 2, 0, 0, 0, 0), 0); }
  std::optional<CacheStatRecord> RecordOf(const std::string& entry) const {
    std::string b = ReadFile(ex->metaRoot + entry + ".stat");
    if (b.size() != CacheStatRecord::kSize) return std::nullopt;
    CacheStatRecord::Bytes bytes{};
    std::memcpy(bytes.data(), b.data(), bytes.size());
    return CacheStatRecord::Decode(bytes);
  }
  bool Exists(const std::string& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  std::string Data(const std::string& entry) const { return ex->dataRoot + entry; }
  std::string Meta(const std::string& entry) const { return ex->metaRoot + entry; }
  std::string Proj() const { return Data("/proj"); }

  testsupport::FdCheck fds;  // first: made before and gone after all else here
  std::string dir;
  std::unique_ptr<Export> ex;
  Onprem state;
};

using Calls = std::vector<std::string>;

// ---- namespace changes -----------------------------------------------------------------

enum class Op { Unlink, Mkdir, Mknode, Symlink, Link, Rename };

struct NsCase {
  const char* name;
  Op op;
  bool download = true;
  std::string markers;   // on /proj
  std::string exclude;   // write-back filter
  bool recorded = true;  // the entry (old entry of a rename) has a record before
  int code = 0;          // the on-prem side's answer
  Calls want;
  // afterwards: the record of the (new) entry, and its RemoteSync
  bool wantRecord = true;
  int wantRemoteSync = 0;
};

class Namespace : public Cache, public ::testing::WithParamInterface<NsCase> {};

TEST_P(Namespace, Case) {
  const NsCase& c = GetParam();
  Build(c.download, false, false, c.exclude);
  Markers("/proj", c.markers);
  state.code = c.code;
  std::string p = Proj();
  switch (c.op) {
    case Op::Unlink:
      std::ofstream(p + "/f") << "x";
      if (c.recorded) Record("/proj/f");
      ASSERT_EQ(::unlink((p + "/f").c_str()), 0);
      AfterUnlink(*ex, p.c_str(), "f");
      EXPECT_FALSE(Exists(Meta("/proj/f.stat")));
      break;
    case Op::Mkdir:
      ASSERT_EQ(::mkdir((p + "/f").c_str(), 0755), 0);
      AfterMkdir(*ex, p.c_str(), "f");
      EXPECT_TRUE(fs::is_directory(Meta("/proj/f")));
      break;
    case Op::Mknode:
      ASSERT_EQ(::mkfifo((p + "/f").c_str(), 0644), 0);
      AfterMknode(*ex, p.c_str(), "f");
      EXPECT_TRUE(fs::is_directory(Meta("/proj/f")));
      break;
    case Op::Symlink:
      ASSERT_EQ(::symlink("target", (p + "/f").c_str()), 0);
      AfterLinkMade(*ex, p.c_str(), "f", false);
      break;
    case Op::Link:
      std::ofstream(p + "/g") << "x";
      ASSERT_EQ(::link((p + "/g").c_str(), (p + "/f").c_str()), 0);
      AfterLinkMade(*ex, p.c_str(), "f", true);
      break;
    case Op::Rename:
      std::ofstream(p + "/g") << "x";
      if (c.recorded) Record("/proj/g");
      ASSERT_EQ(::rename((p + "/g").c_str(), (p + "/f").c_str()), 0);
      AfterRename(*ex, p.c_str(), "g", p.c_str(), "f");
      EXPECT_FALSE(Exists(Meta("/proj/g.stat")));
      break;
  }
  EXPECT_EQ(state.calls, c.want);
  auto r = RecordOf("/proj/f");
  ASSERT_EQ(r.has_value(), c.wantRecord);
  if (r) {
    EXPECT_EQ(r->RemoteSync, c.wantRemoteSync);
  }
}

const NsCase kNsCases[] = {
    {.name = "UnlinkUnderWriteBack", .op = Op::Unlink, .markers = "d", .want = {"unlink /proj/f"}, .wantRecord = false},
    {.name = "UnlinkUnderWriteThrough", .op = Op::Unlink, .markers = "t", .want = {"unlink /proj/f"},
     .wantRecord = false},
    {.name = "UnlinkWithoutMarker", .op = Op::Unlink, .wantRecord = false},
    {.name = "UnlinkWithoutRecord", .op = Op::Unlink, .markers = "d", .recorded = false, .wantRecord = false},
    {.name = "UnlinkExcluded", .op = Op::Unlink, .markers = "d", .exclude = "/proj/*", .wantRecord = false},
    {.name = "UnlinkWithoutWriteBack", .op = Op::Unlink, .download = false, .markers = "d", .wantRecord = false},
    {.name = "UnlinkRefusedOnprem", .op = Op::Unlink, .markers = "d", .code = 13, .want = {"unlink /proj/f"},
     .wantRecord = false},
    {.name = "MkdirUnderWriteBack", .op = Op::Mkdir, .markers = "d", .want = {"mkdir /proj/f"}, .wantRemoteSync = 1},
    {.name = "MkdirRefusedOnprem", .op = Op::Mkdir, .markers = "d", .code = 17, .want = {"mkdir /proj/f"}},
    {.name = "MkdirWithoutMarker", .op = Op::Mkdir},
    {.name = "MkdirExcluded", .op = Op::Mkdir, .markers = "t", .exclude = "*/f"},
    {.name = "Mknode", .op = Op::Mknode, .markers = "dt"},
    {.name = "SymlinkUnderWriteBackOnly", .op = Op::Symlink, .markers = "d", .wantRemoteSync = 1},
    {.name = "SymlinkUnderWriteThrough", .op = Op::Symlink, .markers = "t", .want = {"putfile /proj/f"},
     .wantRemoteSync = 1},
    {.name = "SymlinkExcluded", .op = Op::Symlink, .markers = "t", .exclude = "/proj/f"},
    {.name = "SymlinkWithoutWriteBack", .op = Op::Symlink, .download = false, .markers = "t"},
    {.name = "LinkUnderWriteThrough", .op = Op::Link, .markers = "t", .want = {"putfile /proj/f"},
     .wantRemoteSync = 1},
    {.name = "LinkWithoutMarker", .op = Op::Link},
    {.name = "RenameWithoutMarker", .op = Op::Rename, .want = {"rename /proj/g /proj/f"}},
    {.name = "RenameExcluded", .op = Op::Rename, .markers = "d", .exclude = "/proj/*",
     .want = {"rename /proj/g /proj/f"}},
    {.name = "RenameWithoutWriteBack", .op = Op::Rename, .download = false, .markers = "d"},
    {.name = "RenameUnrecorded", .op = Op::Rename, .recorded = false, .want = {"rename /proj/g /proj/f"},
     .wantRecord = false},
};

INSTANTIATE_TEST_SUITE_P(Cases, Namespace, ::testing::ValuesIn(kNsCases),
                         [](const auto& param) { return std::string(param.param.name); });

// A directory made under the write-back marker with heredity on inherits
// the parent's hereditary markers.
TEST_F(Cache, MkdirInheritsHereditaryMarkers) {
  Build(true, false, true);
  Markers("/proj", "dh");
  ASSERT_EQ(::mkdir((Proj() + "/n").c_str(), 0755), 0);
  AfterMkdir(*ex, Proj().c_str(), "n");
  EXPECT_EQ(ReadFile(Meta("/proj/n/") + std::string(kMarkerFetch)), "h");
  EXPECT_FALSE(Exists(Meta("/proj/n/") + std::string(kMarkerWriteBack)));  // not hereditary
  EXPECT_EQ(state.calls, Calls{"mkdir /proj/n"});
}

// Renaming a cached directory moves its record and its meta directory over
// whatever the new name had, and the moved meta directory inherits the new
// parent's hereditary markers.
TEST_F(Cache, RenamedDirectoryTakesItsMetaAlong) {
  Build(true);
  Markers("/proj/to", "h");
  fs::create_directories(Data("/proj/d/sub"));
  fs::create_directories(Data("/proj/to"));
  ASSERT_EQ(MetadataUpdate(*ex, "/proj/d", 1, 0, 0, 0, 1), 0);
  ASSERT_EQ(MetadataUpdate(*ex, "/proj/d/sub", 1, 0, 0, 0, 0), 0);
  // A stale record and meta directory under the new name go.
  fs::create_directories(Meta("/proj/to/d/old"));
  std::ofstream(Meta("/proj/to/d.stat")) << "stale";
  ASSERT_EQ(::rename(Data("/proj/d").c_str(), Data("/proj/to/d").c_str()), 0);
  AfterRename(*ex, Proj().c_str(), "d", Data("/proj/to").c_str(), "d");
  EXPECT_EQ(state.calls, Calls{"rename /proj/d /proj/to/d"});
  ASSERT_TRUE(RecordOf("/proj/to/d").has_value());
  EXPECT_EQ(RecordOf("/proj/to/d")->RemoteSync, 1);
  EXPECT_TRUE(RecordOf("/proj/to/d/sub").has_value());
  EXPECT_FALSE(Exists(Meta("/proj/to/d/old")));
  EXPECT_FALSE(Exists(Meta("/proj/d")));
  EXPECT_FALSE(Exists(Meta("/proj/d.stat")));
  EXPECT_EQ(ReadFile(Meta("/proj/to/d/") + std::string(kMarkerFetch)), "h");
}

// Changes not yet written back (a failed write-back in the journal, a file
// written without an open, an open for writing) follow a renamed file, or a
// renamed directory's file, to its new name: the later write-back uploads
// it there instead of dropping it with the old name.
TEST_F(Cache, RenameCarriesPendingWriteBack) {
  enum class Pending { Journal, Dirty, Open };
  struct Case {
    const char* name;
    Pending pending;
    bool directory;  // the file's directory is renamed, not the file
  } cases[] = {
      {"journaled file", Pending::Journal, false},
      {"file written without an open", Pending::Dirty, false},
      {"file open for writing", Pending::Open, false},
      {"journaled file in a renamed directory", Pending::Journal, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build(true);
    ASSERT_EQ(OpenWriteBack(*ex), 0);
    std::string dirFrom = c.directory ? "/proj/d" : "/proj";
    std::string dirTo = c.directory ? "/proj/e" : "/proj";
    std::string from = dirFrom + "/f", to = dirTo + (c.directory ? "/f" : "/g");
    fs::create_directories(Data(dirFrom));
    if (c.directory) {
      ASSERT_EQ(MetadataUpdate(*ex, dirFrom, 1, 0, 0, 0, 1), 0);
    }
    Markers(dirFrom, "d");
    std::ofstream(Data(from)) << "local";
    ASSERT_EQ(OpenForWrite(*ex, from, false, true, c.pending != Pending::Dirty, nullptr), 0);
    if (c.pending == Pending::Journal) {
      state.code = 5;
      EXPECT_EQ(CloseAfterWrite(*ex, from, 0), -5);
      state.code = 0;
    }
    ASSERT_TRUE(PendingWriteBack(*ex, from));
    state.calls.clear();

    std::string moved = c.directory ? dirFrom : from, onto = c.directory ? dirTo : to;
    ASSERT_EQ(::rename(Data(moved).c_str(), Data(onto).c_str()), 0);
    auto slash = [](const std::string& e) { return e.rfind('/'); };
    AfterRename(*ex, Data(moved.substr(0, slash(moved))).c_str(), moved.substr(slash(moved) + 1).c_str(),
                Data(onto.substr(0, slash(onto))).c_str(), onto.substr(slash(onto) + 1).c_str());
    EXPECT_FALSE(PendingWriteBack(*ex, from));
    EXPECT_TRUE(PendingWriteBack(*ex, to));

    state.calls.clear();
    switch (c.pending) {
      case Pending::Journal: EXPECT_EQ(RetryPending(*ex), 0u); break;
      case Pending::Dirty: EXPECT_EQ(WriteBackDirty(*ex, to), 0); break;
      case Pending::Open: EXPECT_EQ(CloseAfterWrite(*ex, to, 0), 0); break;
    }
    EXPECT_EQ(state.calls, Calls{"putfile " + to});
    EXPECT_FALSE(PendingWriteBack(*ex, to));
    EXPECT_EQ(WriteBackJournal(*ex)->Size(), 0u);
    TearDown();
  }
}

// A rename that moves nothing (a name onto itself, or onto another name of
// the same file) leaves both names as they were: the records stay, and the
// on-prem side is not asked to move anything.
TEST_F(Cache, RenameThatMovesNothingKeepsTheRecords) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
  };
  for (const Case& c : {Case{"OntoItself", "g", "g"}, Case{"OntoAHardLink", "g", "f"}}) {
    SCOPED_TRACE(c.name);
    Build(true);
    Markers("/proj", "d");
    std::string p = Proj();
    std::ofstream(p + "/g") << "x";
    Record("/proj/g");
    if (std::string(c.to) != c.from) {
      ASSERT_EQ(::link((p + "/g").c_str(), (p + "/" + c.to).c_str()), 0);
      Record(std::string("/proj/") + c.to);
    }
    ASSERT_EQ(::rename((p + "/" + c.from).c_str(), (p + "/" + c.to).c_str()), 0);
    AfterRename(*ex, p.c_str(), c.from, p.c_str(), c.to);
    EXPECT_EQ(state.calls, Calls{});
    EXPECT_TRUE(RecordOf(std::string("/proj/") + c.from).has_value());
    EXPECT_TRUE(RecordOf(std::string("/proj/") + c.to).has_value());
    TearDown();
  }
}

// A directory that the cache holds only as an unlisted placeholder looks
// empty in the data tree although the on-prem side fills it. Before a rename
// over it, its entries are brought in, so that the rename is refused as one
// over a non-empty directory instead of replacing (and on-prem removing)
// what it holds.
TEST_F(Cache, RenameOverAnUnlistedDirectoryListsItFirst) {
  Build(true);
  Markers("/proj", "d");
  std::string p = Proj();
  fs::create_directories(p + "/a");
  ASSERT_EQ(MetadataUpdate(*ex, "/proj/a", 1, 0, 0, 0, 1), 0);
  fs::create_directories(p + "/b");
  struct stat st {};
  ASSERT_EQ(::stat((p + "/b").c_str(), &st), 0);
  CacheStatRecord placeholder;
  placeholder.Origin = REMOTE;
  placeholder.CurrentLocation = REMOTE;
  placeholder.st = StatImage::From(st);
  auto bytes = placeholder.Encode();
  std::ofstream(Meta("/proj/b.stat"), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                               static_cast<std::streamsize>(bytes.size()));
  std::vector<std::string> listed;
  ex->list = [&](Export& e, const std::string& entry, int, const struct stat&) {
    listed.push_back(entry);
    std::ofstream(e.dataRoot + entry + "/onprem-file") << "";
    return 0;
  };
  EXPECT_EQ(BeforeRename(*ex, p.c_str(), "a", p.c_str(), "b"), 0);
  EXPECT_EQ(listed, std::vector<std::string>{"/proj/b"});
  EXPECT_NE(::rename((p + "/a").c_str(), (p + "/b").c_str()), 0);
  EXPECT_EQ(errno, ENOTEMPTY);
}

// ---- attribute changes -------------------------------------------------------------

struct AttrCase {
  const char* name;
  std::uint64_t mask;
  bool symlink = false;
  bool withState = false;
  bool download = true;
  std::string markers = "d";
  std::string exclude;
  bool recorded = true;
  Calls want;  // "@T" stands for the data file's access and modification times
};

class Setattr : public Cache, public ::testing::WithParamInterface<AttrCase> {};

TEST_P(Setattr, Case) {
  const AttrCase& c = GetParam();
  Build(c.download, false, false, c.exclude);
  Markers("/proj", c.markers);
  std::string f = Data("/proj/f");
  if (c.symlink) {
    ASSERT_EQ(::symlink("target", f.c_str()), 0);
  } else {
    std::ofstream(f) << "0123456789";
  }
  if (c.recorded) Record("/proj/f");
  // What the VFS layer did: times set from the server's clock or given.
  timespec ts[2] = {{1700000001, 111}, {1700000002, 222}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  AfterSetattr(*ex, f.c_str(),
               {.mask = c.mask, .size = 4, .mode = 0640, .symlink = c.symlink, .state = c.withState});
  Calls want;
  for (auto w : c.want) {
    if (auto at = w.find("@T"); at != std::string::npos) w.replace(at, 2, "1700000001.111 1700000002.222");
    want.push_back(w);
  }
  EXPECT_EQ(state.calls, want);
}

const AttrCase kAttrCases[] = {
    {.name = "Size", .mask = kAttrSize, .want = {"ftruncate /proj/f 4"}},
    {.name = "Mode", .mask = kAttrMode, .want = {"fchmod /proj/f 640"}},
    {.name = "ClientTimes", .mask = kAttrAtime | kAttrMtime, .want = {"utimes /proj/f @T"}},
    {.name = "ServerTimes", .mask = kAttrAtimeServer | kAttrMtimeServer, .want = {"utimes /proj/f @T"}},
    {.name = "OneTimeOnly", .mask = kAttrMtime, .want = {"utimes /proj/f @T"}},
    {.name = "AllAtOnce", .mask = kAttrSize | kAttrMode | kAttrMtime,
     .want = {"ftruncate /proj/f 4", "fchmod /proj/f 640", "utimes /proj/f @T"}},
    {.name = "OwnerAndGroupNever", .mask = 0x10 | 0x20},
    {.name = "UnderOpenState", .mask = kAttrSize | kAttrMode, .withState = true},
    {.name = "UnderWriteThrough", .mask = kAttrSize, .markers = "t", .want = {"ftruncate /proj/f 4"}},
    {.name = "WithoutMarker", .mask = kAttrSize, .markers = ""},
    {.name = "WithoutRecord", .mask = kAttrSize, .recorded = false},
    {.name = "Excluded", .mask = kAttrSize, .exclude = "/proj/f"},
    {.name = "WithoutWriteBack", .mask = kAttrSize, .download = false},
    {.name = "SymlinkSize", .mask = kAttrSize, .symlink = true, .want = {"ftruncate /proj/f 4"}},
    {.name = "SymlinkModeAndTimes", .mask = kAttrMode | kAttrMtime, .symlink = true},
    {.name = "SymlinkTimes", .mask = kAttrAtime, .symlink = true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Setattr, ::testing::ValuesIn(kAttrCases),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- record locks ------------------------------------------------------------------

const int kState = 0;  // addresses serve as states
const void* const stateA = &kState;
const void* const stateB = &kAttrCases;

struct LockCase {
  const char* name;
  int op;
  LockRange req{kLockWrite, 10, 20};
  bool withState = true;
  bool download = true, sync = true;
  std::string markers = "sd";
  std::string exclude;
  int lockAnswer = 0, queryAnswer = 0;
  struct flock holder {};  // l_type 0 is F_RDLCK: set F_UNLCK for none
  LockResult want;
  Calls wantCalls;
  LockRange wantConflict{kLockNone, 0, 0};
};

struct flock Holder(short type, off_t start, off_t len) {
  struct flock f {};
  f.l_type = type;
  f.l_start = start;
  f.l_len = len;
  return f;
}
const struct flock kNoHolder = Holder(F_UNLCK, 0, 0);

class Locks : public Cache, public ::testing::WithParamInterface<LockCase> {};

TEST_P(Locks, Case) {
  const LockCase& c = GetParam();
  Build(c.download, c.sync, false, c.exclude);
  Markers("/proj", c.markers);
  std::ofstream(Data("/proj/f")) << "x";
  state.lockAnswer = c.lockAnswer;
  state.queryAnswer = c.queryAnswer;
  state.holder = c.holder;
  LockRange conflict{kLockRead, 99, 99};
  LockCall call{.key = "k", .state = c.withState ? stateA : nullptr, .op = c.op, .req = c.req, .conflict = &conflict};
  EXPECT_EQ(LockOp(*ex, Data("/proj/f").c_str(), call), c.want);
  EXPECT_EQ(state.calls, c.wantCalls);
  if (c.want.kind == LockResult::kLocal || c.want.kind == LockResult::kMajor ||
      (c.want.kind == LockResult::kErrno && c.wantCalls.empty())) {
    EXPECT_EQ(conflict.type, kLockRead) << "conflict record changed without an answer";
  } else {
    EXPECT_EQ(conflict.type, c.wantConflict.type);
    EXPECT_EQ(conflict.start, c.wantConflict.start);
    EXPECT_EQ(conflict.length, c.wantConflict.length);
  }
}

const std::string kSet = "lock /proj/f flags 0x101042 cmd 37 ";
const std::string kGet = "lock /proj/f flags 0x101042 cmd 36 ";
const std::string kQuery = "lock /proj/f flags 0x2 cmd 36 ";

const LockCase kLockCases[] = {
    {.name = "LocalWithoutSync", .op = kLockSet, .sync = false},
    {.name = "LocalWithoutWriteBack", .op = kLockSet, .download = false},
    {.name = "LocalWithoutSyncMarker", .op = kLockSet, .markers = "d"},
    {.name = "LocalWithoutWriteBackMarker", .op = kLockSet, .markers = "st"},
    {.name = "LocalWhenExcluded", .op = kLockSet, .exclude = "/proj/f"},
    {.name = "LockWithoutState", .op = kLockSet, .withState = false, .want = {LockResult::kErrno, EINVAL}},
    {.name = "ReleaseWithoutState", .op = kLockRelease, .withState = false, .want = {LockResult::kErrno, EINVAL}},
    {.name = "Blocking", .op = kLockBlocking, .want = {LockResult::kMajor, kMajorNotSupported}},
    {.name = "Cancel", .op = kLockCancel, .want = {LockResult::kMajor, kMajorNotSupported}},
    {.name = "NoLockType", .op = kLockSet, .req = {kLockNone, 0, 1}, .want = {LockResult::kMajor, kMajorNotSupported}},
    {.name = "NegativeLength", .op = kLockSet, .req = {kLockWrite, 0, ~0ull},
     .want = {LockResult::kMajor, kMajorBadRange}},
    {.name = "WriteLockGranted", .op = kLockSet, .holder = kNoHolder, .want = {LockResult::kErrno, 0},
     .wantCalls = {kSet + "type 1 10+20 slot 0"}},
    {.name = "ReadLockToEnd", .op = kLockSet, .req = {kLockRead, 5, 0}, .holder = kNoHolder,
     .want = {LockResult::kErrno, 0}, .wantCalls = {kSet + "type 0 5+0 slot 0"}},
    {.name = "ReleaseSendsNoLock", .op = kLockRelease, .req = {kLockWrite, 10, 20}, .holder = kNoHolder,
     .want = {LockResult::kErrno, 0}, .wantCalls = {kSet + "type 2 10+20 slot 0"}},
    {.name = "LockRefusedReportsHolder", .op = kLockSet, .lockAnswer = EAGAIN, .holder = Holder(F_WRLCK, 12, 3),
     .want = {LockResult::kErrno, EAGAIN},
     .wantCalls = {kSet + "type 1 10+20 slot 0", kQuery + "type 1 10+20 slot 7"},
     .wantConflict = {kLockWrite, 12, 3}},
    {.name = "LockRefusedHolderUnknown", .op = kLockSet, .lockAnswer = EAGAIN, .queryAnswer = EIO,
     .holder = Holder(F_WRLCK, 12, 3), .want = {LockResult::kErrno, EIO},
     .wantCalls = {kSet + "type 1 10+20 slot 0", kQuery + "type 1 10+20 slot 7"}, .wantConflict = {kLockRead, 99, 99}},
    {.name = "LockTimedOut", .op = kLockSet, .lockAnswer = 10006, .queryAnswer = 10006, .holder = kNoHolder,
     .want = {LockResult::kErrno, 10006},
     .wantCalls = {kSet + "type 1 10+20 slot 0", kQuery + "type 1 10+20 slot 7"}, .wantConflict = {kLockRead, 99, 99}},
    // A test without a state leaves no on-prem file open behind it. A range
    // held on the on-prem side is answered as a refusal with the holder's
    // range (the host reports a test's conflict only from a refusal).
    {.name = "TestSeesOnpremHolder", .op = kLockTest, .withState = false, .holder = Holder(F_WRLCK, 100, 50),
     .want = {LockResult::kErrno, EAGAIN}, .wantCalls = {kGet + "type 1 10+20 slot 0", "closefd 7"},
     .wantConflict = {kLockWrite, 100, 50}},
    {.name = "TestFree", .op = kLockTest, .withState = false, .holder = kNoHolder, .want = {LockResult::kErrno, 0},
     .wantCalls = {kGet + "type 1 10+20 slot 0", "closefd 7"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Locks, ::testing::ValuesIn(kLockCases),
                         [](const auto& param) { return std::string(param.param.name); });

// All locks of one object live in one on-prem file, which stays open until
// the last state that used it is closed: the close of another client's
// state, or of a state that never locked, leaves it alone.
TEST_F(Cache, LockSlotLivesUntilTheLastUserCloses) {
  Build(true, true);
  Markers("/proj", "sd");
  std::ofstream(Data("/proj/f")) << "x";
  state.holder = kNoHolder;
  std::string f = Data("/proj/f");
  auto lock = [&](const void* st, std::string_view openKey = {}) {
    return LockOp(*ex, f.c_str(), {.key = "k", .state = st, .openKey = openKey, .op = kLockSet, .req = {kLockWrite, 0, 1}});
  };
  ASSERT_EQ(lock(stateA), (LockResult{LockResult::kErrno, 0}));
  ASSERT_EQ(lock(stateA), (LockResult{LockResult::kErrno, 0}));
  EXPECT_EQ(state.calls, (Calls{kSet + "type 1 0+1 slot 0", kSet + "type 1 0+1 slot 7"}));
  EXPECT_EQ(LockSlotOf(*ex, "k"), 7);
  // Another object gets its own file.
  ASSERT_EQ(LockOp(*ex, f.c_str(), {.key = "other", .state = stateA, .op = kLockSet, .req = {kLockRead, 0, 1}}),
            (LockResult{LockResult::kErrno, 0}));
  EXPECT_EQ(LockSlotOf(*ex, "other"), 8);

  ASSERT_EQ(lock(stateB, "open-b"), (LockResult{LockResult::kErrno, 0}));
  state.calls.clear();
  LockStateClosed(*ex, "k", &state, "unrelated");  // never locked
  LockStateClosed(*ex, "k", stateA, "a");
  EXPECT_TRUE(state.calls.empty());
  EXPECT_EQ(LockSlotOf(*ex, "k"), 7);
  // The close of stateB's open state ends stateB's use: the file goes.
  LockStateClosed(*ex, "k", &kAttrCases[1], "open-b");
  EXPECT_EQ(state.calls, Calls{"closefd 7"});
  EXPECT_EQ(LockSlotOf(*ex, "k"), 0);
  LockStateClosed(*ex, "k", stateB, "b");
  EXPECT_EQ(state.calls, Calls{"closefd 7"});
  EXPECT_EQ(state.openSlots, (std::set<int>{8}));
  LockStateClosed(*ex, "other", stateA, "a");
  EXPECT_TRUE(state.openSlots.empty());
}

// A request that reaches no on-prem side reports no slot: the object keeps
// the file it had, and its close still releases it.
TEST_F(Cache, FailedCallKeepsTheSlot) {
  Build(true, true);
  Markers("/proj", "sd");
  std::ofstream(Data("/proj/f")) << "x";
  state.holder = kNoHolder;
  std::string f = Data("/proj/f");
  LockCall call{.key = "k", .state = stateA, .op = kLockSet, .req = {kLockWrite, 0, 1}};
  ASSERT_EQ(LockOp(*ex, f.c_str(), call), (LockResult{LockResult::kErrno, 0}));
  ex->ops.lock = [](const char*, int, int, struct flock*, int, int*) { return 10006; };
  call.op = kLockRelease;
  EXPECT_EQ(LockOp(*ex, f.c_str(), call), (LockResult{LockResult::kErrno, 10006}));
  EXPECT_EQ(LockSlotOf(*ex, "k"), 7);
  LockStateClosed(*ex, "k", stateA, "");
  EXPECT_EQ(state.calls.back(), "closefd 7");
}

}  // namespace
