#include "fsal/cache/listing.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <dirent.h>

#include <cctype>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "fsal/cache/lookup.h"
#include "fsal/cache/store.h"
#include "fsal/cache/helpers.h"
#include "fsal/cache/writeback.h"
#include "fsal/zylws/bridge.h"
#include "pkg/util/zerr/error.h"

namespace cache {

namespace {

using namespace detail;

// The listing of this thread: which export, which directory.
struct Current {
  Export* ex = nullptr;
  std::string dir;  // entry path
  std::set<std::string, std::less<>>* seen = nullptr;  // the names the listing gave
};
thread_local Current current;

void logErr(const std::string& line) { Log(kLogError, line); }

CacheStatRecord freshEntry(const Export& ex, const struct stat& st) {
  CacheStatRecord r;
  r.BackupLevel = ex.backupLevel;
  r.Origin = REMOTE;
  r.CurrentLocation = REMOTE;
  if (S_ISLNK(st.st_mode)) {
    r.CurrentLocation = LOCAL;
    r.SyncTime = static_cast<std::uint64_t>(ex.syncTime);
  }
  r.st = StatImage::From(st);
  return r;
}

// The fresh record and placeholder of an entry. haveRec/haveData: whether
// the entry's record and data were there when the listing looked; what was
// absent then is made only if it still is, so that a client that made the
// name since keeps what it made (the entry is then skipped, and the next
// listing looks again). A placeholder found absent is made before the
// record: losing that race writes neither. A record path that is not a
// regular file is refused, and never waited on.
void writeFresh(Export& ex, const std::string& dir, std::string_view name, const struct stat& st, const char* target,
                bool haveRec, bool haveData) {
  const std::string entry = dir + "/" + std::string(name);
  auto skip = [&](const std::string& why) { logErr(fmt::format("Skipping {}: {}", entry, why)); };
  const bool isDir = S_ISDIR(st.st_mode);
  // A placeholder made here stays only beside its record: alone, it would
  // pass for a file being made here and be served as it is. It is removed
  // again when its record cannot be written, if it is still the one made:
  // the same file, still of the size and time it was given (a client's
  // file put in its place would have to match all of them).
  struct stat made {};
  bool placed = false;
  auto unplace = [&] {
    struct stat now {};
    if (placed && LstatBeneath(ex.dataRoot, relOf(entry), now) == 0 && now.st_dev == made.st_dev &&
        now.st_ino == made.st_ino && now.st_size == st.st_size && now.st_mtim.tv_sec == st.st_mtim.tv_sec &&
        now.st_mtim.tv_nsec == st.st_mtim.tv_nsec)
      (void)RemoveTreeBeneath(ex.dataRoot, relOf(entry));
  };
  if (!isDir && !haveData) {
    if (int e = CreateDataPath(ex, entry, target, st, false, true)) {
      if (e == EEXIST) skip("made meanwhile");
      return;
    }
    placed = LstatBeneath(ex.dataRoot, relOf(entry), made) == 0;
  }
  // Not synchronous: the listing makes all its records and placeholders
  // durable at once when it ends (GetRemoteDir).
  int fd = OpenBeneath(ex.metaRoot, relOf(entry) + ".stat", O_WRONLY | O_CREAT | O_NONBLOCK | (haveRec ? 0 : O_EXCL),
                       0644);
  if (fd < 0) {
    if (errno == EEXIST) {
      skip("its record was made meanwhile");
    } else {
      logErr(fmt::format("Couldn't open metadata  file {} ({})", RecordPath(ex, entry), zerr::ErrnoText(errno)));
      unplace();
    }
    return;
  }
  struct stat rst {};
  if (::fstat(fd, &rst) != 0 || !S_ISREG(rst.st_mode)) {
    ::close(fd);
    skip("its record is not a regular file");
    unplace();
    return;
  }
  if (int e = WriteRecordFd(fd, freshEntry(ex, st))) {
    logErr(fmt::format("Couldn't write metadata to file {} ({})", RecordPath(ex, entry), zerr::ErrnoText(e)));
    unplace();
  }
  ::close(fd);
  if (isDir)
    CreateDir(ex, dir, name, true, st);
  else if (haveData)
    CreateDataPath(ex, entry, target, st, false);
}

// A directory that is not cached gets no record: its data path becomes a
// symbolic link to the place that its not-cached marker names (the marker's
// first line, white space removed); an empty marker leaves it alone.
void redirectNotCached(Export& ex, const std::string& entry) {
  std::string markerRel = relOf(entry) + "/" + std::string(kMarkerNoCache);
  int fd = OpenBeneath(ex.metaRoot, markerRel, O_RDONLY);
  char buf[4096];
  ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf) : -1;
  if (fd >= 0) ::close(fd);
  if (n <= 0) {
    Log(kLogInfo, "Dir to skip has no data");
    return;
  }
  std::string target;
  for (ssize_t i = 0; i < n && buf[i] != '\n' && buf[i] != '\0'; ++i)
    if (!std::isspace(static_cast<unsigned char>(buf[i]))) target.push_back(buf[i]);
  if (target.empty()) return;
  std::string name;
  int dfd = OpenDataParent(ex, entry, name);
  char cur[4096];
  ssize_t cn = dfd >= 0 ? ::readlinkat(dfd, name.c_str(), cur, sizeof cur) : -1;
  if (cn >= 0 && std::string_view(cur, static_cast<size_t>(cn)) == target) {
    ::close(dfd);
    return;  // made by an earlier listing
  }
  // A link to another place (the marker changed since) and an empty
  // directory left there by an earlier listing give way (a directory that
  // holds anything stays, and the link is then not made).
  if (dfd >= 0) ::unlinkat(dfd, name.c_str(), cn >= 0 ? 0 : AT_REMOVEDIR);
  if (dfd < 0 || ::symlinkat(target.c_str(), dfd, name.c_str()) != 0)
    logErr(fmt::format("Couldn't create link {} to {} ({})", DataPath(ex, entry), target, zerr::ErrnoText(errno)));
  if (dfd >= 0) ::close(dfd);
}

// Whether the cached file of entry holds changes of its own that a fresh
// placeholder would destroy: its write-back is pending (journaled, dirty,
// open for writing), or its record says it was made or changed here. Such
// a file is the newest content until its write-back replaces the on-prem
// copy; a crash that left no journal entry still left the record.
bool keepsLocalChanges(const Export& ex, const std::string& entry, bool haveRec) {
  if (PendingWriteBack(ex, entry)) return true;
  if (!haveRec) return false;
  CacheStatRecord r;
  int fd = OpenBeneath(ex.metaRoot, relOf(entry) + ".stat", O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  // A record held by a writer right now is being changed here.
  bool local = LockRecord(fd, F_RDLCK, kSharedLockLen) != 0 ||
               (ReadRecordFd(fd, r) == 0 && (r.Origin == LOCAL || r.Modified != 0));
  ::close(fd);
  return local;
}

// One entry of a listing; the checks that every name passes first. The
// meta directory is taken anew for each entry (MetaDir: a kept one only
// while no directory of the tree was renamed or removed since), never held
// across a callback that may take a whole directory.
void entryOf(Export& ex, const std::string& dir, const fsrpc::StatLink& e, bool snapshot) {
  std::string_view name = e.name ? std::string_view(e.name) : std::string_view();
  if (!SafeName(name)) {
    logErr(fmt::format("Refusing entry {:?} of {}", std::string(name), dir));
    return;
  }
  std::string why = LayoutRefusal(ex, dir, name, S_ISDIR(e.st.st_mode));
  if (!why.empty()) {
    logErr(fmt::format("Skipping {}/{}: {}", dir, name, why));
    return;
  }
  std::string entry = dir + "/" + std::string(name);
  if (FileLog())
    Log(kLogInfo, fmt::format("Get_Stat file : {}/{}, size : {} client : {}", dir, name, e.st.st_size, 0));
  struct stat rst {}, dst {};
  const std::string recName = std::string(name) + ".stat";
  bool haveRec = MetaDir(ex, dir).Lstat(recName, rst) == 0;
  int recErr = haveRec ? 0 : errno;
  bool haveData = LstatBeneath(ex.dataRoot, relOf(entry), dst) == 0;
  int dataErr = haveData ? 0 : errno;
  // Only an absent record or data is made afresh: one that cannot be
  // looked at may hold what was made here. The next listing looks again.
  if (recErr != 0 && recErr != ENOENT) {
    logErr(fmt::format("Skipping {}: its record cannot be looked at ({})", entry, zerr::ErrnoText(recErr)));
    return;
  }
  if (dataErr != 0 && dataErr != ENOENT) {
    logErr(fmt::format("Skipping {}: its data cannot be looked at ({})", entry, zerr::ErrnoText(dataErr)));
    return;
  }
  if (haveRec && !S_ISREG(rst.st_mode)) {
    logErr(fmt::format("Skipping {}: its record is not a regular file", entry));
    return;
  }
  if (snapshot) {
    if (S_ISDIR(e.st.st_mode) && HasMarker(ex, entry, kMarkerNoCache)) {
      redirectNotCached(ex, entry);
      return;
    }
    if (!S_ISDIR(e.st.st_mode) && haveRec && haveData) {
      int fd = OpenBeneath(ex.metaRoot, relOf(entry) + ".stat", O_RDWR);
      if (fd >= 0) {
        CacheStatRecord r;
        if (LockRecord(fd, F_RDLCK, kExclusiveLockLen) != 0) {
          ::close(fd);
          return;
        }
        if (ReadRecordFd(fd, r) == 0 && r.CurrentLocation == LOCAL && e.st.st_mtim.tv_sec == r.st.mtimeSec &&
            e.st.st_size == r.st.size && e.st.st_mode == r.st.mode && e.st.st_mtim.tv_sec == dst.st_mtim.tv_sec &&
            e.st.st_size == dst.st_size && (dst.st_mode == e.st.st_mode || S_ISLNK(dst.st_mode))) {
          r.SyncTime = static_cast<std::uint64_t>(ex.syncTime);
          if (ex.resetLog) r.ResetLog = 1;
          if (LockRecord(fd, F_WRLCK, kExclusiveLockLen) == 0) WriteRecordFd(fd, r);
          ::close(fd);
          return;
        }
        ::close(fd);
      }
    }
    if (haveData && !S_ISDIR(dst.st_mode) && keepsLocalChanges(ex, entry, haveRec)) {
      Log(kLogInfo, fmt::format("Listing of {}: {} kept, its local changes are not written back yet", dir, name));
      return;
    }
    writeFresh(ex, dir, name, e.st, e.targetlink, haveRec, haveData);
    return;
  }
  if (haveRec && haveData) {
    int fd = OpenBeneath(ex.metaRoot, relOf(entry) + ".stat", O_RDWR);
    if (fd < 0) return;
    CacheStatRecord r;
    bool changed = false;
    if (LockRecord(fd, F_RDLCK, kExclusiveLockLen) == 0 && ReadRecordFd(fd, r) == 0) {
      if (r.Origin == UNKNOWN) {
        r.Origin = REMOTE;
        if (r.RemoteSync == 16) r.RemoteSync = 1;
        changed = true;
      } else if (r.RemoteSync == 16) {
        r.RemoteSync = 1;
        changed = true;
      }
      if (changed) {
        r.SyncTime = static_cast<std::uint64_t>(ex.syncTime);
        if (ex.resetLog) r.ResetLog = 1;
        if (LockRecord(fd, F_WRLCK, kExclusiveLockLen) == 0) WriteRecordFd(fd, r);
      }
    }
    ::close(fd);
    return;
  }
  if (haveData && !(S_ISREG(dst.st_mode) && S_ISREG(e.st.st_mode))) return;
  if (haveData && keepsLocalChanges(ex, entry, haveRec)) {
    Log(kLogInfo, fmt::format("Listing of {}: {} kept, its local changes are not written back yet", dir, name));
    return;
  }
  writeFresh(ex, dir, name, e.st, e.targetlink, haveRec, haveData);
}

// Whether the entry's record says made or changed here and not synced.
bool recordIsLocal(const Export& ex, const std::string& entry) {
  CacheStatRecord r;
  if (!ReadMetafile(ex, entry, r)) return true;  // held by a writer right now
  return (r.Origin == LOCAL || r.Modified != 0) && r.RemoteSync == 0;
}

// Whether a record below the directory entry says local and unsynced.
bool localBelow(const Export& ex, const std::string& entry, int depth = 0) {
  if (depth > 64) return true;  // deeper than any listing goes: kept
  int fd = OpenBeneath(ex.metaRoot, relOf(entry), O_RDONLY | O_DIRECTORY);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::vector<std::string> records, dirs;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || IsMarkerName(n)) continue;
    if (e->d_type == DT_DIR)
      dirs.push_back(n);
    else if (n.size() > 5 && n.ends_with(".stat"))
      records.push_back(n.substr(0, n.size() - 5));
  }
  ::closedir(d);
  for (const auto& n : records)
    if (recordIsLocal(ex, entry + "/" + n)) return true;
  for (const auto& n : dirs)
    if (localBelow(ex, entry + "/" + n, depth + 1)) return true;
  return false;
}

// Whether an entry that the on-prem side no longer lists still holds what
// only the cache has: changes pending write-back at or below it, a record
// at or below it made or changed here that no write-back has reached the
// on-prem side with, or a data file or directory whose record is not
// written yet (a create under way).
bool holdsLocalChanges(const Export& ex, const std::string& entry, bool isDir) {
  if (isDir ? PendingAtOrBelow(ex, entry) : PendingWriteBack(ex, entry)) return true;
  struct stat rst {}, dst {}, mst {};
  bool haveRec = LstatBeneath(ex.metaRoot, relOf(entry) + ".stat", rst) == 0;
  if (!haveRec && !isDir) return LstatBeneath(ex.dataRoot, relOf(entry), dst) == 0;
  // A directory that the host made and no cache step followed yet (a mkdir
  // under way, or one made where the module knew no place): neither record
  // nor meta directory, and what lies in it exists only here.
  if (!haveRec && LstatBeneath(ex.metaRoot, relOf(entry), mst) != 0)
    return LstatBeneath(ex.dataRoot, relOf(entry), dst) == 0;
  if (haveRec && recordIsLocal(ex, entry)) return true;
  return isDir && localBelow(ex, entry);
}

// The names of one directory of the cache: its data entries and the
// records of its meta directory (markers and meta directories left out).
std::set<std::string> cachedNames(const Export& ex, const std::string& dir) {
  std::set<std::string> out;
  std::string rel = relOf(dir).empty() ? "." : relOf(dir);
  for (const std::string* root : {&ex.dataRoot, &ex.metaRoot}) {
    bool meta = root == &ex.metaRoot;
    int fd = OpenBeneath(*root, rel, O_RDONLY | O_DIRECTORY);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (!meta) {
        out.insert(n);
      } else if (n.size() > 5 && n.ends_with(".stat") && !IsMarkerName(n) && e->d_type != DT_DIR) {
        out.insert(n.substr(0, n.size() - 5));
      }
    }
    ::closedir(d);
  }
  return out;
}

// After a whole listing of dir: what the cache holds there that the on-prem
// side no longer has goes (record, meta directory and data), unless it
// holds local changes not written back yet. Below an on-prem mount point
// nothing goes (an unmounted file system lists nothing).
void pruneListed(Export& ex, const std::string& dir, const std::set<std::string, std::less<>>& seen) {
  for (std::string d = dir;; d = parentOf(d)) {
    if (HasMarker(ex, d, kMarkerAutomount)) return;
    if (d.empty()) break;
  }
  for (const auto& n : cachedNames(ex, dir)) {
    if (seen.contains(n) || !SafeName(n)) continue;
    std::string entry = dir + "/" + n;
    // A record still marked unknown is the snapshot clean-up's: it goes
    // there, and its data stays.
    CacheStatRecord r;
    if (ReadMetafile(ex, entry, r) && r.Origin == UNKNOWN) continue;
    struct stat dst {}, mst {};
    bool isDir = (LstatBeneath(ex.dataRoot, relOf(entry), dst) == 0 && S_ISDIR(dst.st_mode)) ||
                 (LstatBeneath(ex.metaRoot, relOf(entry), mst) == 0 && S_ISDIR(mst.st_mode));
    if (holdsLocalChanges(ex, entry, isDir)) {
      Log(kLogInfo, fmt::format("Listing of {}: {} kept, its local changes are not written back yet", dir, n));
      continue;
    }
    RemoveEntry(ex, entry, false);
  }
}

}  // namespace

int GetRemoteDir(Export& ex, std::string_view dirView, int snapshot, const struct stat& dirAttrs) {
  std::string dir(dirView);
  if (!SafeEntryPath(dir)) return 22;
  CacheStatRecord rec;
  rec.BackupLevel = ex.backupLevel;
  rec.Origin = REMOTE;
  rec.CurrentLocation = LOCAL;
  rec.SyncTime = static_cast<std::uint64_t>(ex.syncTime);
  rec.st = StatImage::From(dirAttrs);
  if (FileLog())
    Log(kLogInfo, fmt::format("Get_Stat START Dir : {}, size : {} client : {}", dir, dirAttrs.st_size, 0));
  int r = 10006;
  std::set<std::string, std::less<>> seen;
  if (ex.ops.readdir) {
    Current saved = current;
    current = {&ex, dir, &seen};
    zylws::ReaddirReq req{dir.c_str(), static_cast<std::uint32_t>(snapshot)};
    r = ex.ops.readdir(nullptr, &req, nullptr);
    current = saved;
    // The entries' records and placeholders, written without waiting for
    // the disk one by one, are made durable here, before the directory's
    // own record says that it is listed; when they cannot be, the listing
    // failed.
    if (SyncTrees(ex) != 0 && (r == 0 || r == 30000)) r = EIO;
  }
  if (FileLog()) Log(kLogInfo, fmt::format("Get_Data END   Dir : {} client : {}", dir, 0));
  if (r != 0 && r != 30000) return r;
  // A whole listing that refreshes the directory: what the on-prem side no
  // longer has goes.
  if (r == 0 && snapshot != 0) pruneListed(ex, dir, seen);
  std::string marker = (relOf(dir).empty() ? std::string(".") : relOf(dir)) + "/" + std::string(kMarkerAutomount);
  if (r == 30000) {
    rec.AutomountPath = 1;
    int fd = OpenBeneath(ex.metaRoot, marker, O_WRONLY | O_CREAT | O_SYNC, 0644);
    if (fd < 0)
      logErr(fmt::format("Couldn't write automount metadata to file {} ({})", MetaPath(ex, dir) + "/zylvanta.astat",
                         zerr::ErrnoText(errno)));
    else
      ::close(fd);
  } else if (HasMarker(ex, dir, kMarkerAutomount)) {
    int pfd = OpenBeneath(ex.metaRoot, relOf(dir).empty() ? "." : relOf(dir), O_PATH | O_DIRECTORY);
    if (pfd >= 0) {
      ::unlinkat(pfd, std::string(kMarkerAutomount).c_str(), 0);
      ::close(pfd);
    }
  }
  if (!dir.empty()) {
    int fd = OpenBeneath(ex.metaRoot, relOf(dir) + ".stat", O_WRONLY | O_CREAT | O_SYNC, 0644);
    if (fd < 0 || WriteRecordFd(fd, rec) != 0)
      logErr(fmt::format("Couldn't write metadata to file {} ({})", RecordPath(ex, dir), zerr::ErrnoText(errno)));
    if (fd >= 0) ::close(fd);
  }
  return 0;
}

void ReaddirCallback(const char*, const char*, int snapshot, fsrpc::StatLink* list, int count) {
  if (!current.ex || count <= 0 || !list) return;
  for (int i = 0; i < count; ++i) {
    if (current.seen && list[i].name) current.seen->insert(list[i].name);
    entryOf(*current.ex, current.dir, list[i], snapshot != 0);
  }
}

void RegisterListing() { fsrpc::set_readdircb(ReaddirCallback); }

void EnableListing(Export& ex) {
  ex.list = [](Export& e, const std::string& entry, int snapshot, const struct stat& attrs) {
    return GetRemoteDir(e, entry, snapshot, attrs);
  };
}

int ReaddirCheck(Export& ex, const char* path) {
  if (!ex.Enabled()) return 0;
  LookupArgs a;
  a.listing = true;
  a.lookup = true;
  int r = LookupCache(ex, path, nullptr, a);
  if (r == -10006) Log(kLogError, "Transport Layer Timeout");
  return r == -5 || r == -10006 ? r : 0;
}

}  // namespace cache
