#include "fsal/cache/lookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <limits.h>

#include <cerrno>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fsal/cache/fetch.h"
#include "fsal/cache/store.h"
#include "fsal/cache/writeback.h"
#include "fsal/cache/helpers.h"
#include "pkg/clib/client.h"
#include "pkg/util/zerr/error.h"
#include "pkg/util/zthread/zthread.h"
#include "pkg/util/zfile/zfile.h"

namespace cache {

namespace {

using namespace detail;

constexpr int kTimeout = 10006;

using zfile::Fd;

int remoteGetattr(Export& ex, const std::string& entry, struct stat& st) {
  if (!ex.ops.getattr) return kTimeout;  // no transport: as when it never answers
  return ex.ops.getattr(nullptr, entry.c_str(), &st, nullptr, nullptr);
}

// One lookup of an entry at a time in the process. Record locks belong to
// the open file, so two host threads on one entry would refuse each other
// a lock and one of them would read "no record" and skip its work (or fetch
// the file a second time over the first one's transfer); here the later
// thread waits until the earlier one is done and then decides on what it
// left, which for a fetched file is a record that is local and current.
// The gates are blocking and never try-locks. Between processes the record
// locks still decide. A lookup that ran out of the retry budget hands its
// time-out to those that waited for it: asking again would make each of
// them wait for the budget once more, one after the other.
class EntryGates {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false;
    int last = 0;   // the result of the last lookup that ran
    int users = 0;  // guarded by EntryGates::mu_
  };

 public:
  // Holds the gate of one key for its lifetime, waiting for it first.
  class Hold {
   public:
    Hold(EntryGates& g, std::string key) : g_(g), key_(std::move(key)) {
      {
        std::lock_guard lk(g_.mu_);
        auto& slot = g_.gates_[key_];
        if (!slot) slot = std::make_shared<Gate>();
        gate_ = slot;
        ++gate_->users;
      }
      std::unique_lock lk(gate_->mu);
      if (gate_->busy) {
        g_.waiting_.fetch_add(1);
        gate_->cv.wait(lk, [&] { return !gate_->busy; });
        g_.waiting_.fetch_sub(1);
        if (gate_->last == -kTimeout) shared_ = -kTimeout;
      }
      gate_->busy = true;
    }
    // Set: the result of the lookup this one waited for, to be answered
    // without running again.
    std::optional<int> Shared() const { return shared_; }
    // The result of the lookup run under this hold.
    void Ran(int r) { ran_ = r; }
    ~Hold() {
      {
        std::lock_guard lk(gate_->mu);
        gate_->busy = false;
        if (!shared_) gate_->last = ran_;
      }
      gate_->cv.notify_one();
      std::lock_guard lk(g_.mu_);
      if (--gate_->users == 0) g_.gates_.erase(key_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    EntryGates& g_;
    std::string key_;
    std::shared_ptr<Gate> gate_;
    std::optional<int> shared_;
    int ran_ = 0;
  };

  int Waiting() const { return waiting_.load(); }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Gate>> gates_;
  std::atomic<int> waiting_{0};
};

EntryGates& gates() {
  static EntryGates* g = new EntryGates;  // host threads use it until the process ends
  return *g;
}

// Names the on-prem side just said it does not have. A create asks about
// its name more than once within the one request (the lookup of the name,
// then the open by name and the open of the entry), each time with no
// record in between: the later ones take the first answer instead of
// asking again. An answer counts for kAbsentFor only, so a name created
// on-prem meanwhile is seen no later than it would be had the first
// question come that much later; the table is emptied when it grows past
// kAbsentMax names (bounded memory). Lock-synced entries are not remembered.
class AbsentNames {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kAbsentFor{250};
  static constexpr std::size_t kAbsentMax = 4096;

  void Remember(const std::string& key) {
    std::lock_guard lk(mu_);
    if (names_.size() >= kAbsentMax) names_.clear();
    names_[key] = Clock::now();
  }
  bool Known(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = names_.find(key);
    if (it == names_.end()) return false;
    if (Clock::now() - it->second < kAbsentFor) return true;
    names_.erase(it);
    return false;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> names_;
};

AbsentNames& absentNames() {
  static AbsentNames* a = new AbsentNames;  // host threads use it until the process ends
  return *a;
}

// The outcome of a lookup step: either a result, or attributes to act on.
struct Outcome {
  std::optional<int> result;
  std::optional<struct stat> act;  // go on at "acting on the attributes"
};

class Lookup {
 public:
  Lookup(Export& ex, std::string entry, const LookupArgs& a, bool named)
      : ex_(ex), entry_(std::move(entry)), a_(a), named_(named) {}

  int Run(int* writeThrough);

 private:
  int missingRecord();
  int existingRecord();
  int compare(const CacheStatRecord& rec);
  int act(const struct stat& st, bool haveDirRecord);
  int finish(const CacheStatRecord& rec, Fd& fd, bool resetLogStep);
  int listPruning(const CacheStatRecord& rec);
  int cleanUpSnapshot();
  // Lets go of the meta directories once the checks in them are done
  // (remote calls may follow).
  void releaseMeta() {
    listMeta_.reset();
    govMeta_.reset();
  }
  // The meta directory that holds the entry's record.
  const MetaDir& recMeta() const { return listMeta_ ? *listMeta_ : *govMeta_; }

  Export& ex_;
  std::string entry_;
  LookupArgs a_;
  bool named_;
  std::string governing_;
  // The governing directory's meta directory (its markers) and, when
  // listing, the parent's, which holds the entry's record.
  std::optional<MetaDir> govMeta_, listMeta_;
  std::string recName_;
  Fd recFd_;  // the record, opened by Run
  bool lockSynced_ = false;
  bool rootKnown_ = false;
  bool isRoot_ = false;
  bool belowMount_ = false;
  bool haveDirRecord_ = false;
};

int Lookup::Run(int* writeThrough) {
  governing_ = a_.listing ? entry_ : parentOf(entry_);
  const MetaDir& gov = govMeta_.emplace(ex_, governing_);
  if (a_.listing) listMeta_.emplace(ex_, parentOf(entry_));
  recName_ = baseOf(entry_) + ".stat";
  if (writeThrough) {
    *writeThrough = 0;
    if (ex_.params.Download_Enable && gov.Has(kMarkerStream)) *writeThrough = 1;
  }
  lockSynced_ = ex_.params.Sync_Enable && gov.Has(kMarkerSync);
  isRoot_ = a_.exportRoot;
  rootKnown_ = ex_.ExportRoot() != nullptr;
  if (rootKnown_) {
    if (gov.Has(kMarkerNoCache)) return 0;
    if (entry_ == ex_.ExportRootEntry()) isRoot_ = true;
    belowMount_ = !isRoot_ && gov.Has(kMarkerAutomount);
  }
  // The record is opened at once: a missing one answers the open as it
  // would the stat; one that is there but does not open is looked at as
  // before, and existingRecord reports it.
  recFd_ = Fd(recMeta().Open(recName_, O_RDWR | O_SYNC));
  if (!recFd_.ok()) {
    const int openErr = errno;
    if (openErr == ENOENT) return missingRecord();
    struct stat rst {};
    if (recMeta().Lstat(recName_, rst) != 0) {
      if (errno != ENOENT)
        logErr("Could not stat metadata: {}, error: {}\n", RecordPath(ex_, entry_), errText(errno));
      return missingRecord();
    }
  }
  return existingRecord();
}

int Lookup::missingRecord() {
  if (a_.listing) return 0;
  bool ask = a_.lookup || a_.fetch;
  bool askThis = false;
  if (ask && lockSynced_) {
    askThis = true;
  } else if (ask && ex_.params.Upload_Enable && govMeta_->Has(kMarkerFetch)) {  // the parent's: not a listing
    int f = Filtered(ex_, entry_, 0);
    if (f < 0) return f;
    askThis = f == 0;
  }
  releaseMeta();
  // A lock-synced entry is asked about every time: a forwarded lock orders
  // an on-prem create before this lookup, and a remembered answer would hide
  // it from a create here that then replaces it.
  const bool plain = !isRoot_ && !belowMount_ && !lockSynced_;
  const std::string absentKey = ex_.metaRoot + '\0' + entry_;
  if (askThis && plain && absentNames().Known(absentKey)) return 0;
  if (askThis) {
    struct stat st {};
    int r = remoteGetattr(ex_, entry_, st);
    if (r == kTimeout) return -kTimeout;
    if (r == ENAMETOOLONG) return -ENAMETOOLONG;  // the on-prem path cannot be named
    if (r != 0) {
      if ((isRoot_ || belowMount_) && r != 22) return act(st, false);
      if (plain && r == 22) absentNames().Remember(absentKey);
      return 0;
    }
    if (!entry_.empty()) {
      std::string why = LayoutRefusal(ex_, parentOf(entry_), baseOf(entry_), S_ISDIR(st.st_mode));
      if (!why.empty()) {
        logErr("Skipping {}: {}", entry_, why);
        return 0;
      }
    }
    CacheStatRecord rec;
    rec.BackupLevel = ex_.backupLevel;
    rec.Origin = REMOTE;
    rec.CurrentLocation = REMOTE;
    rec.st = StatImage::From(st);
    Fd fd(OpenBeneath(ex_.metaRoot, relOf(entry_) + ".stat", O_RDWR | O_CREAT | O_SYNC, 0644));
    if (fd.ok()) {
      if (int e = LockRecord(fd.get(), F_WRLCK, kExclusiveLockLen)) {
        logErr("Couldn't lock metadata file {} ({})", RecordPath(ex_, entry_), errText(e));
        return LockFailure(e);
      }
      if (int e = WriteRecordFd(fd.get(), rec)) {
        logErr("Couldn't write metadata to file {} ({})", RecordPath(ex_, entry_), errText(e));
        return -5;
      }
    } else {
      rec = CacheStatRecord{};
    }
    fd.reset();
    if (S_ISDIR(st.st_mode))
      CreateDir(ex_, parentOf(entry_), baseOf(entry_), true, st);
    else
      CreateDataPath(ex_, entry_, nullptr, st);
    if (isRoot_ || belowMount_) return act(st, S_ISDIR(rec.st.mode));
    // Goes on as an existing record whose content is remote: such a record
    // is acted on as it is.
    haveDirRecord_ = S_ISDIR(rec.st.mode);
    return act(rec.st.ToStat(), haveDirRecord_);
  }
  if (isRoot_ || belowMount_) {
    struct stat st {};
    int r = remoteGetattr(ex_, entry_, st);
    if (r == 0) return act(st, false);
    return r == kTimeout ? -kTimeout : r;
  }
  return 0;
}

int Lookup::existingRecord() {
  std::string recPath = RecordPath(ex_, entry_);
  Fd fd = recFd_.ok() ? std::move(recFd_) : Fd(recMeta().Open(recName_, O_RDWR | O_SYNC));
  const int openErr = errno;
  releaseMeta();
  if (!fd.ok()) {
    logErr("Couldn't read metadata  file {} ({})", recPath, errText(openErr));
    return -5;
  }
  if (int e = LockRecord(fd.get(), F_RDLCK, kSharedLockLen)) {
    logErr("Couldn't lock metadata file {} ({})", recPath, errText(e));
    return LockFailure(e);
  }
  CacheStatRecord rec;
  if (int e = ReadRecordFd(fd.get(), rec)) {
    logErr("Couldn't read metadata  file {} ({})", recPath, errText(e));
    return -5;
  }
  bool isDir = S_ISDIR(rec.st.mode);
  haveDirRecord_ = isDir;
  bool current = rec.SyncTime == static_cast<std::uint64_t>(ex_.syncTime);
  const bool syncOn = ex_.params.Sync_Enable;

  if (rec.Origin == LOCAL) {
    if (isDir && (!syncOn || (lockSynced_ && !a_.listing))) return finish(rec, fd, false);
    if (!lockSynced_) return finish(rec, fd, false);
    if (a_.listing) {
      listPruning(rec);
      return finish(rec, fd, false);
    }
    if (rec.RemoteSync == 0 || !a_.lookup || !S_ISREG(rec.st.mode)) return finish(rec, fd, false);
    struct stat st {};
    int r = remoteGetattr(ex_, entry_, st);
    if (r == 0) return finish(rec, fd, false);
    fd.reset();
    if (r == 22) {
      RemoveEntry(ex_, entry_, belowMount_);
      return 0;
    }
    return r == kTimeout ? -kTimeout : r;
  }
  if (rec.Origin == REMOTE && rec.CurrentLocation == LOCAL) {
    if (!lockSynced_ || (isDir && !syncOn) || (isDir && lockSynced_ && !a_.listing)) {
      if (current) return finish(rec, fd, true);
      if (a_.listing) return 0;
    } else if (a_.listing) {
      listPruning(rec);
      return finish(rec, fd, false);
    }
  } else {
    if (lockSynced_ && a_.listing) {
      listPruning(rec);
      return finish(rec, fd, false);
    }
    if (current && rec.Origin == DELETED && belowMount_ && !(lockSynced_ && !isDir)) return finish(rec, fd, false);
    if (a_.listing) return 0;
  }
  // Step 11: the record file is closed before any remote call.
  fd.reset();
  if (isRoot_ || belowMount_) return compare(rec);
  if (isDir && !named_) return act(rec.st.ToStat(), true);
  if (rec.Origin == REMOTE && rec.CurrentLocation == LOCAL && (lockSynced_ || !current)) return compare(rec);
  return act(rec.st.ToStat(), isDir);
}

int Lookup::compare(const CacheStatRecord& rec) {
  struct stat st {};
  int r = remoteGetattr(ex_, entry_, st);
  if (r == kTimeout) return -kTimeout;
  if (r != 0) {
    if (lockSynced_ && S_ISREG(rec.st.mode) && r == 22) {
      RemoveEntry(ex_, entry_, belowMount_);
      return 0;
    }
    return r;
  }
  if (isRoot_) return act(st, S_ISDIR(rec.st.mode));
  struct stat data {};
  bool dataExists = LstatBeneath(ex_.dataRoot, relOf(entry_), data) == 0;
  bool unchanged = !S_ISDIR(st.st_mode) && dataExists &&
                   (rec.CurrentLocation == LOCAL || (rec.Origin == LOCAL && rec.RemoteSync == 0)) &&
                   st.st_mtim.tv_sec == rec.st.mtimeSec && st.st_mtim.tv_sec == data.st_mtim.tv_sec &&
                   st.st_size == rec.st.size && st.st_size == data.st_size && st.st_mode == data.st_mode &&
                   (lockSynced_ || st.st_mode == rec.st.mode);
  if (unchanged) return 0;
  return act(st, S_ISDIR(rec.st.mode));
}

int Lookup::act(const struct stat& st, bool haveDirRecord) {
  if (S_ISLNK(st.st_mode)) {
    if (!entry_.empty()) CreateDataPath(ex_, entry_, nullptr, st);
    return 0;
  }
  if (S_ISDIR(st.st_mode)) {
    if (lockSynced_ && !haveDirRecord) return 0;
    if (!entry_.empty()) CreateDir(ex_, parentOf(entry_), baseOf(entry_), true, st);
    if (rootKnown_ && ex_.list) {
      (void)ex_.list(ex_, entry_, 1, st);
      return cleanUpSnapshot();
    }
    return 0;
  }
  if (entry_.empty()) return 0;
  if (belowMount_) return GetRemoteFile(ex_, entry_, true, false, st);
  if (ex_.params.Archive) return GetRemoteFile(ex_, entry_, false, false, st);
  if (a_.fetch) return GetRemoteFile(ex_, entry_, false, a_.createLike, st);
  return 0;
}

int Lookup::finish(const CacheStatRecord& recIn, Fd& fd, bool resetLogStep) {
  CacheStatRecord rec = recIn;
  if (a_.fetch && FileLog())
    Log(kLogInfo, fmt::format("Open file : {}, size : {} client : {}", entry_, rec.st.size, 0));
  if (resetLogStep && rec.ResetLog) {
    rec.ResetLog = 0;
    if (ex_.logpath) ex_.logpath(entry_.c_str());
    if (LockRecord(fd.get(), F_WRLCK, kExclusiveLockLen) != 0 || WriteRecordFd(fd.get(), rec) != 0) {
      logErr("Couldn't write metadata to file {} ({})", RecordPath(ex_, entry_), errText(EIO));
      return -5;
    }
  }
  return 0;
}

int Lookup::listPruning(const CacheStatRecord& rec) {
  if (!ex_.list) return 0;  // nothing lists here: the records stay as they are
  MarkPending(ex_, entry_);
  int r = ex_.list(ex_, entry_, 0, rec.st.ToStat());
  if (r != 0) logErr("Could not remote directory {}: error: {}", entry_, r);
  // Each record is resolved by path, as the data it goes with: a
  // directory renamed meanwhile never has its record removed in one tree
  // and its data in another.
  std::string metaRel = relOf(entry_).empty() ? "." : relOf(entry_);
  int dfd = OpenBeneath(ex_.metaRoot, metaRel, O_RDONLY | O_DIRECTORY);
  DIR* d = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
  if (!d) {
    if (dfd >= 0) ::close(dfd);
    logErr("Error : Failed to open input directory - {}\n", MetaPath(ex_, entry_));
    logErr("Could not fix directory metadat {}", entry_);
    return 0;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() >= 6 && n.ends_with(".stat") && !IsMarkerName(n) && e->d_type != DT_DIR) names.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    std::string child = entry_ + "/" + n.substr(0, n.size() - 5);
    Fd cfd(OpenBeneath(ex_.metaRoot, metaRel + "/" + n, O_RDWR | O_SYNC));
    if (!cfd.ok()) {
      logErr("Error : Failed to open mfd file - {}\n", RecordPath(ex_, child));
      logErr("Could not fix directory metadat {}", entry_);
      return 0;
    }
    if (int e = LockRecord(cfd.get(), F_RDLCK, kExclusiveLockLen)) {
      logErr("Couldn't lock metadata file {} ({})", RecordPath(ex_, child), errText(e));
      logErr("Could not fix directory metadat {}", entry_);
      return 0;
    }
    CacheStatRecord c;
    if (int e = ReadRecordFd(cfd.get(), c)) {
      logErr("Couldn't read metadata  file {} ({})", RecordPath(ex_, child), errText(e));
      logErr("Could not fix directory metadat {}", entry_);
      return 0;
    }
    bool marked = c.Origin == UNKNOWN || c.RemoteSync == 16;
    if (!marked) continue;
    if (r == 0) {
      cfd.reset();
      logErr("Error : Remote delete file - {}\n", RecordPath(ex_, child));
      std::string dataName;
      int pfd = OpenBeneath(ex_.metaRoot, metaRel, O_PATH | O_DIRECTORY);
      if (pfd >= 0) {
        if (::unlinkat(pfd, n.c_str(), 0) != 0)
          logErr("Could not unlink cache meta file: {} ({})", RecordPath(ex_, child), errText(errno));
        ::close(pfd);
      }
      if (!n.ends_with("...stat")) {
        int dpf = OpenDataParent(ex_, child, dataName);
        if (dpf >= 0) {
          Log(kLogInfo, fmt::format("Remote delete file - {}\n", DataPath(ex_, child)));
          if (::unlinkat(dpf, dataName.c_str(), 0) != 0 && errno != ENOENT)
            logErr("Could not unlink cache data file: {} ({})", DataPath(ex_, child), errText(errno));
          ::close(dpf);
        }
      }
    } else {
      if (c.Origin == UNKNOWN) c.Origin = REMOTE;
      if (c.RemoteSync == 16) c.RemoteSync = 1;
      if (LockRecord(cfd.get(), F_WRLCK, kExclusiveLockLen) == 0 && WriteRecordFd(cfd.get(), c) != 0)
        logErr("Couldn't write metadata to file {} ({})", RecordPath(ex_, child), errText(EIO));
    }
  }
  return 0;
}

int Lookup::cleanUpSnapshot() {
  MetaDir meta(ex_, entry_);
  int dfd = meta.Open(".", O_RDONLY | O_DIRECTORY);
  DIR* d = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
  if (!d) {
    if (dfd >= 0) ::close(dfd);
    logErr("Error : Failed to open input directory - {}\n", MetaPath(ex_, entry_));
    return -1;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && !IsMarkerName(n) && e->d_type != DT_DIR) names.push_back(n);
  }
  ::closedir(d);
  int result = 0;
  for (const auto& n : names) {
    std::string path = MetaPath(ex_, entry_) + "/" + n;
    Fd cfd(meta.Open(n, O_RDWR | O_SYNC));
    if (!cfd.ok()) {
      logErr("Error : Failed to open entry file - {}\n", path);
      result = -1;
      continue;
    }
    if (int e = LockRecord(cfd.get(), F_RDLCK, kExclusiveLockLen)) {
      logErr("Couldn't lock metadata file {} ({})", path, errText(e));
      result = -1;
      continue;
    }
    CacheStatRecord c;
    if (int e = ReadRecordFd(cfd.get(), c)) {
      logErr("Couldn't read metadata  file {} ({})", path, errText(e));
      result = -1;
      continue;
    }
    if (c.Origin != UNKNOWN) continue;
    if (meta.Unlink(n) != 0) logErr("Could not unlink cache meta file: {} ({})", path, errText(errno));
  }
  return result;
}

void logTimeout(int r) {
  if (r == -kTimeout) Log(kLogError, "Transport Layer Timeout");
}

}  // namespace

int LookupCache(Export& ex, const char* dir, const char* name, const LookupArgs& a, int* writeThrough) {
  if (writeThrough) *writeThrough = 0;
  if (!ex.Enabled()) return 0;
  auto entry = ResolvedPath(ex, dir, name);
  if (!entry) {
    // A name that no entry of the tree can have ("..", a "/" inside, a path
    // outside the data root): nothing to fetch or record for it.
    Log(kLogInfo, fmt::format("Not a cache path: {} {}", dir ? dir : "", name ? name : ""));
    return 0;
  }
  if (entry->empty()) return 0;
  // Every path this entry needs must open whole: its record, its data and
  // the local path it came from; one that would not is refused, never cut.
  size_t given = (dir ? std::strlen(dir) : 0) + (name ? std::strlen(name) + 1 : 0);
  if (given >= PATH_MAX || ex.metaRoot.size() + entry->size() + 5 >= PATH_MAX ||
      ex.dataRoot.size() + entry->size() >= PATH_MAX) {
    std::string shown = std::string(dir ? dir : "").substr(0, 200);
    logErr("Path too long ({} bytes below {}...): {}", given, shown, std::string(name ? name : "").substr(0, 100));
    return -ENAMETOOLONG;
  }
  bool named = name && *name && std::string_view(name) != "/";
  EntryGates::Hold hold(gates(), ex.metaRoot + '\0' + *entry);
  if (auto shared = hold.Shared()) return *shared;
  if (RunningFetch(ex, *entry)) {
    // The entry's fetch goes on after the open that started it: its record
    // stays remote and locked until the whole content is in place. A read
    // waits for the bytes it needs, so an open or lookup goes on at once;
    // one that would truncate the content, or that asks how the file is
    // to be written, waits for the whole fetch and then decides.
    if (!a.createLike && !writeThrough) return 0;
    (void)WaitFetched(ex, *entry, -1);
  }
  int r = Lookup(ex, *entry, a, named).Run(writeThrough);
  hold.Ran(r);
  return r;
}

namespace {

// The owner of a fetched file's data: the export's local user, or root for
// a set-user-id file of root's when the process may give it to root.
uid_t dataOwner(const Export& ex, const struct stat& st) {
  return ((st.st_mode & S_ISUID) && st.st_uid == 0 && ::geteuid() == 0) ? 0 : ex.localUid;
}

// Whether the entry's name in the data tree still leads to the file open
// as fd.
bool namedFileIs(const Export& ex, const std::string& entry, int fd) {
  struct stat named {}, open {};
  return LstatBeneath(ex.dataRoot, relOf(entry), named) == 0 && ::fstat(fd, &open) == 0 && sameFile(named, open);
}

// After the content is in place: the data file's owner, mode and times,
// then the record says local. 0 or -5.
// target: the data file the transfer wrote (-1: none, the file is opened by
// the entry's name), which the entry's name must still lead to.
int finishFetch(Export& ex, const std::string& entry, const struct stat& st, CacheStatRecord fresh, Fd& rec,
                int target) {
  std::string dataPath = DataPath(ex, entry);
  Fd opened;
  int data = target;
  if (target < 0) {
    opened = Fd(OpenBeneath(ex.dataRoot, relOf(entry), O_WRONLY));
    if (!opened.ok()) {
      logErr("Couldn't open datafile {} ({})", dataPath, errText(errno));
      return -5;
    }
    data = opened.get();
  } else if (!namedFileIs(ex, entry, target)) {
    logErr("Couldn't open datafile {} ({})", dataPath, "replaced during the fetch");
    return -5;
  }
  uid_t uid = dataOwner(ex, st);
  if (::fchown(data, uid, ex.localGid) != 0)
    logErr("Could not change uid/gid of file: {} to {}:{} ({})", dataPath, uid, ex.localGid, errText(errno));
  if (::fchmod(data, st.st_mode & 07777) != 0)
    logErr("Could not change mode of file: {} ({})", dataPath, errText(errno));
  timespec ts[2] = {st.st_atim, st.st_mtim};
  if (::futimens(data, ts) != 0) logErr("Could not change time of file: {} ({})", dataPath, errText(errno));
  opened.reset();

  fresh.CurrentLocation = LOCAL;
  fresh.SyncTime = static_cast<std::uint64_t>(ex.syncTime);
  if (int e = WriteRecordFd(rec.get(), fresh)) {
    logErr("Couldn't write metadata to file {} ({})", RecordPath(ex, entry), errText(e));
    return -5;
  }
  return 0;
}

// One file's transfer and what follows it, on the thread that runs it: it
// holds the record (locked for writing) and the data file until the end.
struct FetchTask {
  FetchTask(Export& e, std::string en, const struct stat& s, const CacheStatRecord& r, Fd rec, Fd tgt)
      : ex(e), entry(std::move(en)), st(s), fresh(r), record(std::move(rec)), target(std::move(tgt)) {}
  Export& ex;
  std::string entry;
  struct stat st;
  CacheStatRecord fresh;
  Fd record, target;
  std::shared_ptr<Fetch> fetch;

  void Run() {
    clib::GetfileProgress progress;
    Fetch* f = fetch.get();
    progress.answered = [f] { FetchAnswered(*f); };
    progress.written = [f](std::int64_t n) { FetchWritten(*f, n); };
    std::string dst = "/proc/self/fd/" + std::to_string(target.get());
    int r = ex.ops.getfile ? ex.ops.getfile(entry.c_str(), dst.c_str(), &progress, static_cast<int>(st.st_mode & 0004))
                           : kTimeout;
    if (FileLog()) Log(kLogInfo, fmt::format("Get_Data END   file : {} client : {}", entry, 0));
    int result = 0;
    if (r == kTimeout) {
      result = -kTimeout;
    } else if (r != 0) {
      logErr("Error fetching file {}, error : {}", entry, r);
      result = -5;
    } else {
      result = finishFetch(ex, entry, st, fresh, record, target.get());
    }
    // A failure is kept for the reads of opens made before it, as long as
    // the entry's name still leads to the file the fetch wrote.
    bool keep = result != 0 && namedFileIs(ex, entry, target.get());
    target.reset();
    record.reset();
    EndFetch(ex, entry, fetch, result, keep);
  }
};

}  // namespace

int GetRemoteFile(Export& ex, std::string_view entryView, bool createMissing, bool createLike,
                  const struct stat& st) {
  std::string entry(entryView);
  std::string recPath = RecordPath(ex, entry);
  std::string dataPath = DataPath(ex, entry);
  if (entry.empty() || !SafeEntryPath(entry)) return -5;
  if (PendingWriteBack(ex, entry)) {
    // The cached file holds changes the on-prem side has yet to get: it
    // is the newest content, and fetching would replace it.
    struct stat cur {};
    if (LstatBeneath(ex.dataRoot, relOf(entry), cur) == 0 && S_ISREG(cur.st_mode)) {
      Log(kLogInfo, fmt::format("Not fetching {}: its changes wait to be written back", entry));
      return 0;
    }
  }
  CacheStatRecord fresh;
  fresh.BackupLevel = ex.backupLevel;
  fresh.Origin = REMOTE;
  fresh.CurrentLocation = REMOTE;
  fresh.st = StatImage::From(st);

  std::string recRel = relOf(entry) + ".stat";
  Fd fd(OpenBeneath(ex.metaRoot, recRel, O_RDWR | O_SYNC));
  if (!fd.ok()) {
    if (!createMissing) {
      logErr("Couldn't open metadata to file {} ({})", recPath, errText(errno));
      return -5;
    }
    fd = Fd(OpenBeneath(ex.metaRoot, recRel, O_RDWR | O_CREAT | O_SYNC, 0644));
    if (!fd.ok() || WriteRecordFd(fd.get(), fresh) != 0) {
      logErr("Couldn't write metadata to file {} ({})", recPath, errText(fd.ok() ? EIO : errno));
      return -5;
    }
  }
  if (int e = LockRecord(fd.get(), F_WRLCK, kExclusiveLockLen)) {
    logErr("Couldn't lock metadata file {} ({})", recPath, errText(e));
    return LockFailure(e);
  }
  CacheStatRecord old;
  if (ReadRecordFd(fd.get(), old) != 0) {
    if (WriteRecordFd(fd.get(), fresh) != 0) {
      logErr("Couldn't write metadata to file {} ({})", recPath, errText(EIO));
      return -5;
    }
  } else if (old.CurrentLocation == LOCAL) {
    // The content is about to be replaced: until the whole of it is there,
    // the record does not say that it is local.
    old.CurrentLocation = REMOTE;
    if (int e = WriteRecordFd(fd.get(), old)) {
      logErr("Couldn't write metadata to file {} ({})", recPath, errText(e));
      return -5;
    }
  }

  // The destination: the entry's name inside its parent directory, which
  // was reached beneath the data root without passing a link; whatever
  // lies there that is no regular file gives way first.
  std::string name;
  Fd parent(OpenDataParent(ex, entry, name));
  if (!parent.ok()) {
    logErr("Couldn't open datafile {} ({})", dataPath, errText(errno));
    return -5;
  }
  if (FileLog())
    Log(kLogInfo, fmt::format("Get_Data START file : {}, size : {} client : {}", entry, st.st_size, 0));
  if (createLike) {
    if (FileLog()) Log(kLogInfo, fmt::format("Get_Data END   file : {} client : {}", entry, 0));
    int r = finishFetch(ex, entry, st, fresh, fd, -1);
    if (r == 0) ForgetFetch(ex, entry);
    return r;
  }
  struct stat cur {};
  if (::fstatat(parent.get(), name.c_str(), &cur, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(cur.st_mode))
    ::unlinkat(parent.get(), name.c_str(), S_ISDIR(cur.st_mode) ? AT_REMOVEDIR : 0);
  // The transfer is handed the file itself, opened here without
  // following a link (nor waiting on a FIFO), rather than a name that a
  // link put in its place meanwhile would lead elsewhere.
  Fd target(::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat tst {};
  if (!target.ok() || ::fstat(target.get(), &tst) != 0 || !S_ISREG(tst.st_mode)) {
    logErr("Couldn't open datafile {} ({})", dataPath, errText(target.ok() ? EINVAL : errno));
    return -5;
  }
  parent.reset();
  // The data file has its final size from the start (reads of a part not
  // yet fetched wait for it; attributes show the size the record holds).
  if (::ftruncate(target.get(), st.st_size) != 0) {
    logErr("Couldn't open datafile {} ({})", dataPath, errText(errno));
    return -5;
  }
  // Clients may look at the file while it is fetched: it has its final
  // owner and mode from the start (the owner may always write it).
  uid_t uid = dataOwner(ex, st);
  if (::fchown(target.get(), uid, ex.localGid) != 0 || ::fchmod(target.get(), (st.st_mode & 07777) | 0600) != 0)
    logErr("Could not change owner or mode of file: {} ({})", dataPath, errText(errno));
  auto task = std::make_shared<FetchTask>(ex, entry, st, fresh, std::move(fd), std::move(target));
  task->fetch = BeginFetch(ex, entry);
  std::shared_ptr<Fetch> f = task->fetch;
  bool background = false;
  if (ex.ops.getfile && TryCountThread(ex)) {
    // Counted by the export, which waits for its fetches before it goes.
    auto err = zthread::Background().Go([task]() mutable {
      Export& e = task->ex;
      task->Run();
      task.reset();  // nothing of the export is held past this
      UncountThread(e);
    });
    if (err) UncountThread(ex);
    else background = true;
  }
  if (!background) {
    task->Run();
    return f->result;
  }
  // The open goes on once the on-prem side answered; a fetch that ended
  // before that (a missing file, an unreachable side) fails it as before.
  std::unique_lock lk(f->mu);
  f->cv.wait(lk, [&] { return f->answered || f->done; });
  return f->done ? f->result : 0;
}

int LookupsWaiting() { return gates().Waiting(); }

int LookupExportRoot(Export& ex, const char* path) {
  ex.SetExportRoot(path ? path : "");
  if (!ex.Enabled()) return 0;
  LookupArgs a;
  a.exportRoot = true;
  int r = LookupCache(ex, path, nullptr, a);
  logTimeout(r);
  return r;
}

int LookupName(Export& ex, const char* dir, const char* name) {
  if (!ex.Enabled()) return 0;
  LookupArgs a;
  a.lookup = true;
  int r = LookupCache(ex, dir, name, a);
  logTimeout(r);
  return r;
}

int GetattrCheck(Export& ex, const char* path) {
  if (!ex.Enabled() || !path || !*path || std::string_view(path) == "/") return 0;
  LookupArgs a;
  a.lookup = true;
  int r = LookupCache(ex, path, nullptr, a);
  logTimeout(r);
  return r == -5 || r == -kTimeout ? r : 0;
}

int EnsureCached(Export& ex, const char* path, bool createLike, int* writeThrough) {
  if (writeThrough) *writeThrough = 0;
  if (!ex.Enabled()) return 0;
  LookupArgs a;
  a.fetch = true;
  a.lookup = true;
  a.createLike = createLike;
  int r = LookupCache(ex, path, nullptr, a, writeThrough);
  logTimeout(r);
  return r;
}

}  // namespace cache
