// The write path of the cache layer against a scripted on-prem side: when
// a close uploads a file, when the record says synced, what the journal
// keeps and how a retry empties it, and how host writes are cut into
// stream pieces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fsal/cache/context.h"
#include "fsal/cache/journal.h"
#include "fsal/cache/listing.h"
#include "fsal/cache/lookup.h"
#include "fsal/cache/record.h"
#include "fsal/cache/store.h"
#include "fsal/cache/writeback.h"
#include "tests/support/fds.h"
#include "tests/support/tls.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using namespace cache;

namespace {

using testsupport::WaitFor;

using testsupport::ReadFile;
using testsupport::WriteFile;

// ---- the scripted on-prem side ----------------------------------------------------

struct Call {
  std::string what;  // "putfile", "stream", "closestream", "write"
  std::string path;  // remote path, or the local path of closestream
  std::int64_t stream = 0;
  std::int64_t off = 0;
  std::string bytes;
};

struct Script {
  int putfileCode = 0;      // answer of putfile
  int closestreamCode = 0;  // answer of closestream
  std::int64_t nextStream = 7;
  std::vector<Call> calls;
  // Runs once inside the next putfile call (what happens during an upload).
  std::function<void()> duringPut;
  int Count(const std::string& what) const {
    int n = 0;
    for (const auto& c : calls) n += c.what == what;
    return n;
  }
};
Script* script = nullptr;

int scriptPutfile(const char* src, const char* path, std::int64_t* id) {
  Call c{id ? "stream" : "putfile", path, 0, 0, ""};
  c.bytes = src;  // the local source path
  script->calls.push_back(c);
  if (auto f = std::exchange(script->duringPut, nullptr)) f();
  if (script->putfileCode == 0 && id) *id = script->nextStream;
  return script->putfileCode;
}
int scriptClosestream(std::int64_t id, const char* local) {
  script->calls.push_back({"closestream", local, id, 0, ""});
  return script->closestreamCode;
}
int scriptWrite(std::int64_t id, const char* buf, std::int32_t n, std::int64_t off) {
  script->calls.push_back({"write", "", id, off, std::string(buf, static_cast<size_t>(n))});
  return 0;
}


class WriteBack : public ::testing::Test {
 protected:
  void SetUp() override {
    s = Script{};
    script = &s;
    dir = testsupport::MakeTempDir("zylfs-wb-");
  }
  void TearDown() override {
    ex.reset();
    StopRetiredWriteBacks();
    script = nullptr;
    fs::remove_all(dir);
  }
  // A new export on the cache directory (again after a "restart"); the
  // directory /d has the markers given (d write-back, t stream).
  void Open(const std::string& markers = "d", const std::string& exclude = "") {
    if (ex) StopWriteBackRetry(*ex);
    Params p;
    p.Cache_Dir = dir + "/cache";
    p.Download_Enable = true;
    p.Download_exclude = exclude;
    p.Local_UserId = static_cast<std::int32_t>(::getuid());
    p.Local_GroupId = static_cast<std::int32_t>(::getgid());
    ex = NewExport(p);
    ASSERT_EQ(InitCache(*ex), 0);
    ASSERT_EQ(OpenWriteBack(*ex), 0);
    ex->ops.putfile = scriptPutfile;
    ex->ops.closestream = scriptClosestream;
    ex->ops.write = scriptWrite;
    fs::create_directories(ex->dataRoot + "/d");
    fs::create_directories(ex->metaRoot + "/d");
    for (char m : markers) WriteFile(ex->metaRoot + "/d/zylvanta." + std::string(1, m) + "stat", "");
  }
  // A file created and written through an open with a state.
  void Written(const std::string& entry, const std::string& body) {
    WriteFile(ex->dataRoot + entry, body);
    std::int64_t stream = -1;
    OpenForWrite(*ex, entry, false, true, true, &stream);
  }
  CacheStatRecord Rec(const std::string& entry) {
    CacheStatRecord r;
    EXPECT_TRUE(ReadMetafile(*ex, entry, r)) << entry;
    return r;
  }

  testsupport::FdCheck fds;  // first: made before and gone after all else here
  Script s;
  std::string dir;
  std::unique_ptr<Export> ex;
};

// The record says synced only when the upload answered 0; every other
// answer (an on-prem errno, -1 without a code, a spent budget) keeps the
// file in the journal.
TEST_F(WriteBack, CloseMarksSyncedOnlyAfterSuccess) {
  struct Case {
    int code;
    int result;
  } cases[] = {{0, 0}, {22, -22}, {5, -5}, {1, -1}, {-1, -1}, {10006, -10006}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TearDown();
    SetUp();
    Open();
    s.putfileCode = c.code;
    Written("/d/f", "changed");
    EXPECT_EQ(CloseAfterWrite(*ex, "/d/f", 0), c.result);
    ASSERT_EQ(s.Count("putfile"), 1);
    EXPECT_EQ(s.calls[0].path, "/d/f");
    EXPECT_EQ(s.calls[0].bytes, DataPath(*ex, "/d/f"));
    EXPECT_EQ(Rec("/d/f").RemoteSync, c.code == 0 ? 1 : 0);
    EXPECT_EQ(PendingWriteBack(*ex, "/d/f"), c.code != 0);
    EXPECT_EQ(WriteBackJournal(*ex)->Entries(), c.code == 0 ? std::vector<std::string>{}
                                                               : std::vector<std::string>{"/d/f"});
  }
}

// What a close uploads, by the directory's markers, the filter, the record
// and whether the open changed the content.
TEST_F(WriteBack, CloseUploadsWhatTheMarkersAsk) {
  struct Case {
    const char* name;
    std::string markers, exclude;
    bool readOnlyRemote;  // the record is an on-prem entry opened for reading
    int uploads;
    bool changed = true;  // the open wrote, truncated or created
  } cases[] = {
      {"write-back marker", "d", "", false, 1},
      {"no marker", "", "", false, 0},
      {"excluded by the write-back filter", "d", "/d/*", false, 0},
      {"on-prem file never changed", "d", "", true, 0},
      {"streaming directory, stream never started", "t", "", false, 1},
      {"open for writing that changed nothing (a change of mode or times)", "d", "", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Open(c.markers, c.exclude);
    if (c.readOnlyRemote) {
      WriteFile(ex->dataRoot + "/d/f", "on-prem");
      CacheStatRecord r;
      r.Origin = REMOTE;
      r.CurrentLocation = LOCAL;
      WriteFile(ex->metaRoot + "/d/f.stat", std::string(reinterpret_cast<const char*>(r.Encode().data()), 184));
    } else {
      Written("/d/f", "changed");
      s.calls.clear();  // a stream start in a streaming directory
      s.putfileCode = 0;
    }
    EXPECT_EQ(CloseAfterWrite(*ex, "/d/f", 0, c.changed), 0);
    EXPECT_EQ(s.Count("putfile"), c.uploads);
    EXPECT_FALSE(PendingWriteBack(*ex, "/d/f"));
  }
}

// A failed write-back survives a restart of the module and goes on the
// next retry; while the on-prem side did not answer, further closes wait
// in the journal without a call of their own.
TEST_F(WriteBack, JournalOutlivesARestartAndEmptiesOnRetry) {
  Open();
  s.putfileCode = 10006;
  Written("/d/a", "first");
  EXPECT_EQ(CloseAfterWrite(*ex, "/d/a", 0), -10006);
  Written("/d/b", "second");
  EXPECT_EQ(CloseAfterWrite(*ex, "/d/b", 0), -10006);
  EXPECT_EQ(s.Count("putfile"), 1);  // the second was deferred
  EXPECT_EQ(WriteBackJournal(*ex)->Size(), 2u);

  Open();  // the daemon again, on the same cache directory
  EXPECT_TRUE(PendingWriteBack(*ex, "/d/a"));
  EXPECT_TRUE(PendingWriteBack(*ex, "/d/b"));
  s.calls.clear();
  s.putfileCode = 0;
  fs::remove(ex->dataRoot + "/d/b");  // gone meanwhile: nothing left to write back
  EXPECT_EQ(RetryPending(*ex), 0u);
  EXPECT_EQ(s.Count("putfile"), 1);
  EXPECT_EQ(s.calls[0].path, "/d/a");
  EXPECT_EQ(Rec("/d/a").RemoteSync, 1);
  EXPECT_FALSE(PendingWriteBack(*ex, "/d/a"));
  EXPECT_TRUE(fs::is_empty(dir + "/cache/writeback"));
}

// A close that goes to the journal while an upload of the same file runs
// (the on-prem side did not answer the last upload) brought changes that
// upload may have missed: the entry stays pending and the record unsynced
// until an upload that began after it.
TEST_F(WriteBack, CloseDuringAnUploadStaysPending) {
  struct Case {
    const char* name;
    bool fromJournal;  // the running upload is a retry (else a close)
  } cases[] = {{"during a retry", true}, {"during another close", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Open();
    Written("/d/f", "first");
    if (c.fromJournal) {
      s.putfileCode = 10006;
      EXPECT_EQ(CloseAfterWrite(*ex, "/d/f", 0), -10006);
      s.putfileCode = 0;
    }
    s.duringPut = [&] {
      if (!c.fromJournal) {
        // Another file's upload meanwhile spends its budget.
        s.putfileCode = 10006;
        Written("/d/g", "other");
        EXPECT_EQ(CloseAfterWrite(*ex, "/d/g", 0), -10006);
        s.putfileCode = 0;
      }
      Written("/d/f", "second");
      EXPECT_EQ(CloseAfterWrite(*ex, "/d/f", 0), -10006);  // deferred
    };
    if (c.fromJournal)
      RetryPending(*ex);
    else
      EXPECT_EQ(CloseAfterWrite(*ex, "/d/f", 0), 0);
    EXPECT_TRUE(PendingWriteBack(*ex, "/d/f"));
    EXPECT_TRUE(WriteBackJournal(*ex)->Pending("/d/f"));
    EXPECT_EQ(Rec("/d/f").RemoteSync, 0);

    s.calls.clear();
    RetryPending(*ex);
    EXPECT_EQ(s.Count("putfile"), c.fromJournal ? 1 : 2);
    EXPECT_FALSE(PendingWriteBack(*ex, "/d/f"));
    EXPECT_EQ(Rec("/d/f").RemoteSync, 1);
  }
}

// A fetch of the on-prem content (a snapshot or a refresh of the file)
// never replaces a cached file whose changes have yet to go back: in the
// journal, dirty, or open for writing.
TEST_F(WriteBack, FetchKeepsFilesPendingWriteBack) {
  struct Case {
    const char* name;
    int how;  // 0 journaled, 1 dirty, 2 open for writing
  } cases[] = {{"journaled", 0}, {"dirty", 1}, {"open for writing", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Open();
    static int fetches;
    fetches = 0;
    ex->ops.getfile = [](const char*, const char* dst, void*, int) {
      ++fetches;
      std::ofstream(dst, std::ios::binary | std::ios::trunc) << "on-prem";
      return 0;
    };
    if (c.how == 1) {
      WriteFile(ex->dataRoot + "/d/f", "changed");
      MarkDirty(*ex, "/d/f");
    } else {
      Written("/d/f", "changed");
      if (c.how == 0) {
        s.putfileCode = 5;
        EXPECT_EQ(CloseAfterWrite(*ex, "/d/f", 0), -5);
      }
    }
    ASSERT_TRUE(PendingWriteBack(*ex, "/d/f"));
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_size = 7;
    EXPECT_EQ(GetRemoteFile(*ex, "/d/f", false, false, st), 0);
    EXPECT_EQ(fetches, 0);
    EXPECT_EQ(ReadFile(ex->dataRoot + "/d/f"), "changed");
  }
}

// The on-prem side's listing of /d: one entry f, older and shorter than the
// cached one (the on-prem copy before the local edit).
int listOldF(void*, const zylws::ReaddirReq* req, void*) {
  static char name[] = "f";
  fsrpc::StatLink e;
  e.name = name;
  e.st.st_mode = S_IFREG | 0644;
  e.st.st_size = 3;
  e.st.st_mtim.tv_sec = 1000;
  ReaddirCallback(req->path, req->path, static_cast<int>(req->snapshot), &e, 1);
  return 0;
}

// A listing of the directory (a restart's new sync time lists it again)
// never replaces a cached file whose changes have not reached the on-prem
// side: journaled, dirty, open for writing, or changed here before a crash
// that left only its record.
TEST_F(WriteBack, ListingKeepsFilesWithLocalChanges) {
  struct Case {
    const char* name;
    int how;  // 0 journaled, 1 dirty, 2 open for writing, 3 changed here, then a crash
  } cases[] = {{"journaled", 0}, {"dirty", 1}, {"open for writing", 2}, {"changed here, then a crash", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Open();
    if (c.how == 1) {
      WriteFile(ex->dataRoot + "/d/f", "changed");
      MarkDirty(*ex, "/d/f");
    } else {
      Written("/d/f", "changed");
      if (c.how == 0) {
        s.putfileCode = 5;
        EXPECT_EQ(CloseAfterWrite(*ex, "/d/f", 0), -5);
      }
    }
    if (c.how == 3) Open();  // the daemon again: nothing pending in memory or in the journal
    EXPECT_EQ(PendingWriteBack(*ex, "/d/f"), c.how != 3);
    ex->ops.readdir = listOldF;
    struct stat dirSt {};
    dirSt.st_mode = S_IFDIR | 0755;
    ASSERT_EQ(GetRemoteDir(*ex, "/d", 1, dirSt), 0);
    EXPECT_EQ(ReadFile(ex->dataRoot + "/d/f"), "changed");
    EXPECT_EQ(Rec("/d/f").Origin, LOCAL);
    if (c.how == 0) {
      s.calls.clear();
      s.putfileCode = 0;
      EXPECT_EQ(RetryPending(*ex), 0u);
      EXPECT_EQ(s.Count("putfile"), 1);
    }
  }
}

// A commit of a file still open for writing journals it: a crash before
// the close leaves the entry, and the daemon's next start writes the file
// back. While it stays open the retry leaves it to the close; a close that
// uploaded it empties the journal.
TEST_F(WriteBack, CommitJournalsAFileOpenForWriting) {
  Open();
  Written("/d/f", "committed");
  EXPECT_EQ(CommitWrite(*ex, "/d/f"), 0);
  EXPECT_TRUE(WriteBackJournal(*ex)->Pending("/d/f"));
  EXPECT_EQ(RetryPending(*ex), 1u);  // open: the close writes it back
  EXPECT_EQ(s.Count("putfile"), 0);

  Open();  // killed before the close
  EXPECT_TRUE(PendingWriteBack(*ex, "/d/f"));
  EXPECT_EQ(RetryPending(*ex), 0u);
  ASSERT_EQ(s.Count("putfile"), 1);
  EXPECT_EQ(s.calls[0].path, "/d/f");
  EXPECT_EQ(Rec("/d/f").RemoteSync, 1);

  s.calls.clear();
  Written("/d/g", "committed, then closed");
  EXPECT_EQ(CommitWrite(*ex, "/d/g"), 0);
  EXPECT_EQ(CloseAfterWrite(*ex, "/d/g", 0), 0);
  EXPECT_EQ(s.Count("putfile"), 1);
  EXPECT_FALSE(PendingWriteBack(*ex, "/d/g"));
  EXPECT_TRUE(fs::is_empty(dir + "/cache/writeback"));
}

// The on-prem side's listing of /d: the names of onpremD, files of 3 bytes
// and directories.
std::vector<std::pair<std::string, bool>> onpremD;  // name, directory
int listD(void*, const zylws::ReaddirReq* req, void*) {
  std::vector<fsrpc::StatLink> list;
  for (auto& [name, isDir] : onpremD) {
    fsrpc::StatLink e;
    e.name = name.data();
    e.st.st_mode = isDir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    e.st.st_size = isDir ? 4096 : 3;
    e.st.st_mtim.tv_sec = 1000;
    list.push_back(e);
  }
  ReaddirCallback(req->path, req->path, static_cast<int>(req->snapshot), list.data(), static_cast<int>(list.size()));
  return 0;
}

// A listing that refreshes the directory drops what the on-prem side no
// longer has (record, meta directory, data), and keeps what only the cache
// holds: a file made here and not written back, one whose write-back is
// journaled, a directory made here.
TEST_F(WriteBack, ListingDropsWhatTheOnpremSideNoLongerHas) {
  Open();
  ex->ops.readdir = listD;
  struct stat dirSt {};
  dirSt.st_mode = S_IFDIR | 0755;
  onpremD = {{"a", false}, {"b", false}, {"gone", true}, {"j", false}};
  ASSERT_EQ(GetRemoteDir(*ex, "/d", 1, dirSt), 0);
  ASSERT_TRUE(fs::exists(ex->metaRoot + "/d/b.stat"));
  ASSERT_TRUE(fs::is_directory(ex->dataRoot + "/d/gone"));
  Written("/d/mine", "made here");
  Written("/d/j", "changed here");
  s.putfileCode = 5;
  EXPECT_EQ(CloseAfterWrite(*ex, "/d/j", 0), -5);
  fs::create_directories(ex->dataRoot + "/d/madehere");
  ASSERT_EQ(MetadataUpdate(*ex, "/d/madehere", 1, 0, 0, 1, 0), 0);
  // Made by the host with no cache step yet (a mkdir under way, or one
  // made where the module knew no place): no record, no meta directory.
  fs::create_directories(ex->dataRoot + "/d/unrecorded");
  WriteFile(ex->dataRoot + "/d/unrecorded/x", "only here");
  EXPECT_EQ(CloseAfterWrite(*ex, "/d/mine", 0), -5);
  WriteBackJournal(*ex)->Remove("/d/mine");  // not journaled: only its record says it is local

  onpremD = {{"a", false}};
  ASSERT_EQ(GetRemoteDir(*ex, "/d", 1, dirSt), 0);
  for (const char* gone : {"/d/b", "/d/gone"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(ex->dataRoot + gone))) << gone;
    EXPECT_FALSE(fs::exists(fs::symlink_status(ex->metaRoot + gone + ".stat"))) << gone;
  }
  EXPECT_FALSE(fs::exists(ex->metaRoot + "/d/gone"));
  EXPECT_TRUE(fs::exists(ex->dataRoot + "/d/a"));
  EXPECT_EQ(ReadFile(ex->dataRoot + "/d/mine"), "made here");
  EXPECT_EQ(ReadFile(ex->dataRoot + "/d/j"), "changed here");
  EXPECT_TRUE(fs::is_directory(ex->dataRoot + "/d/madehere"));
  EXPECT_EQ(ReadFile(ex->dataRoot + "/d/unrecorded/x"), "only here");
}

// An export that the host releases while its journal holds entries (as it
// releases one whose root lookup failed while the on-prem side was away)
// goes on retrying the journal; an export opened on the same cache
// directory later takes the journal over.
TEST_F(WriteBack, ReleasedExportKeepsRetryingItsJournal) {
  static std::atomic<int> answer, puts;
  answer = 10006;
  puts = 0;
  Open();
  ex->ops.putfile = [](const char*, const char*, std::int64_t*) {
    ++puts;
    return answer.load();
  };
  Written("/d/f", "kept");
  EXPECT_EQ(CloseAfterWrite(*ex, "/d/f", 0), -10006);
  StartWriteBackRetry(*ex, std::chrono::milliseconds(20));
  RetireExport(std::move(ex));
  EXPECT_TRUE(WaitFor([] { return puts >= 3; })) << puts;
  answer = 0;  // the on-prem side is back
  EXPECT_TRUE(WaitFor([&] { return fs::is_empty(dir + "/cache/writeback"); }));
  // An export on the same cache directory takes the journal over.
  Open();
  EXPECT_FALSE(PendingWriteBack(*ex, "/d/f"));
}

// A streaming directory: the open starts the stream, the close ends it; a
// stream the on-prem side did not take whole goes back whole later.
TEST_F(WriteBack, StreamStartsAtOpenAndEndsAtClose) {
  struct Case {
    int closeCode;
    bool pending;
  } cases[] = {{0, false}, {5, true}, {-1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closeCode);
    TearDown();
    SetUp();
    Open("t");
    WriteFile(ex->dataRoot + "/d/s", "streamed");
    std::int64_t stream = 0;
    EXPECT_EQ(OpenForWrite(*ex, "/d/s", false, true, true, &stream), 0);
    EXPECT_EQ(stream, 7);
    ASSERT_EQ(s.Count("stream"), 1);
    EXPECT_EQ(Rec("/d/s").RemoteSync, 1);  // the stream made the on-prem file
    EXPECT_TRUE(PendingWriteBack(*ex, "/d/s"));  // open for writing
    s.closestreamCode = c.closeCode;
    CloseAfterWrite(*ex, "/d/s", stream);
    ASSERT_EQ(s.Count("closestream"), 1);
    EXPECT_EQ(s.calls.back().stream, 7);
    EXPECT_EQ(s.calls.back().path, DataPath(*ex, "/d/s"));
    EXPECT_EQ(s.Count("putfile"), 0);
    EXPECT_EQ(PendingWriteBack(*ex, "/d/s"), c.pending);
    if (c.pending) {
      RetryPending(*ex);
      EXPECT_EQ(s.Count("putfile"), 1);
      EXPECT_FALSE(PendingWriteBack(*ex, "/d/s"));
    }
  }
}

// Writes that no open preceded: the file is dirty until a commit or the
// shared descriptor's close writes it back, once.
TEST_F(WriteBack, DirtyFileIsWrittenBackOnce) {
  Open();
  WriteFile(ex->dataRoot + "/d/v3", "written over NFSv3");
  MarkDirty(*ex, "/d/v3");
  MarkDirty(*ex, "/d/v3");
  EXPECT_TRUE(PendingWriteBack(*ex, "/d/v3"));
  EXPECT_EQ(Rec("/d/v3").Origin, LOCAL);  // nothing fetches over it
  EXPECT_EQ(WriteBackDirty(*ex, "/d/v3"), 0);
  EXPECT_EQ(WriteBackDirty(*ex, "/d/v3"), 0);
  EXPECT_EQ(s.Count("putfile"), 1);
  EXPECT_FALSE(PendingWriteBack(*ex, "/d/v3"));
}

// How a host write is cut into stream pieces of at most 1 MiB, each at
// its own file offset, every byte once and in order.
TEST_F(WriteBack, HostWritesAreForwardedInPieces) {
  constexpr size_t K = 1024, M = 1024 * 1024;
  struct Case {
    const char* name;
    std::vector<size_t> buffers;
    size_t amount;  // bytes the host wrote (SIZE_MAX: all)
    std::vector<size_t> pieces;
  } cases[] = {
      {"three of 600 KiB", {600 * K, 600 * K, 600 * K}, SIZE_MAX, {600 * K, 600 * K, 600 * K}},
      {"small buffers gathered", {256 * K, 256 * K, 256 * K, 256 * K, 10}, SIZE_MAX, {M, 10}},
      {"one buffer of 2.5 MiB", {5 * M / 2}, SIZE_MAX, {M, M, M / 2}},
      {"big between small", {10 * K, 3 * M, 10 * K}, SIZE_MAX, {10 * K, M, M, M, 10 * K}},
      {"empty vector", {}, SIZE_MAX, {0}},
      {"short write", {600 * K, 600 * K}, 700 * K, {700 * K}},
      {"short write within the first buffer", {3 * M, 600 * K}, 2 * M + 5, {M, M, 5}},
  };
  Open("t");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.calls.clear();
    std::vector<std::string> bufs;
    std::vector<iovec> iov;
    std::string all;
    for (size_t n : c.buffers) {
      bufs.emplace_back(n, '\0');
      for (size_t i = 0; i < n; ++i) bufs.back()[i] = static_cast<char>('a' + (all.size() + i) % 23);
      all += bufs.back();
    }
    for (auto& b : bufs) iov.push_back({b.data(), b.size()});
    size_t amount = std::min(c.amount, all.size());
    ForwardWrite(*ex, 9, iov, amount, 4096);
    ASSERT_EQ(s.calls.size(), c.pieces.size());
    std::int64_t off = 4096;
    std::string got;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(s.calls[i].stream, 9);
      EXPECT_EQ(s.calls[i].off, off) << "piece " << i;
      EXPECT_EQ(s.calls[i].bytes.size(), c.pieces[i]) << "piece " << i;
      off += static_cast<std::int64_t>(s.calls[i].bytes.size());
      got += s.calls[i].bytes;
    }
    EXPECT_TRUE(got == all.substr(0, amount));
  }
}

}  // namespace
