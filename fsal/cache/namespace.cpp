#include "fsal/cache/namespace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "fsal/cache/fetch.h"
#include "fsal/cache/lookup.h"
#include "fsal/cache/store.h"
#include "fsal/cache/writeback.h"
#include "fsal/cache/helpers.h"
#include "fsal/zylws/bridge.h"
#include "pkg/util/zerr/error.h"

namespace cache {

namespace {

using namespace detail;

constexpr int kTimeout = 10006;

std::atomic<RemoteMkdirFn> remoteMkdir{zylws::ws_mkdir};

const char* text(const char* s) { return s ? s : ""; }

// The entry path of name in the local directory dir; nullopt (logged) when
// it names no entry of the cache.
std::optional<std::string> entryOf(const Export& ex, const char* dir, const char* name) {
  auto e = ResolvedPath(ex, dir, name);
  if (!e) logErr("Refusing entry path of {} in {}", text(name), text(dir));
  return e;
}

// A write-back or write-through marker on the entry's directory.
bool parentMarked(const Export& ex, std::string_view entry) {
  std::string parent = parentOf(entry);
  return HasMarker(ex, parent, kMarkerWriteBack) || HasMarker(ex, parent, kMarkerStream);
}

// Excluded by the write-back filter (a path too long to test counts as
// excluded: nothing is sent for it).
bool writeBackExcluded(const Export& ex, std::string_view entry) { return Filtered(ex, entry, 1) != 0; }

void logTimeout(int r) {
  if (r == kTimeout) Log(kLogError, "Transport Layer Timeout");
}

void updateRecord(Export& ex, const char* dir, const char* name, const std::string& entry, int kind, int remove,
                  int remoteSync) {
  if (MetadataUpdate(ex, entry, kind, remove, 0, 1, remoteSync) != 0)
    logErr("Metadata update failed: {}, {}, {}\n", text(dir), text(name), entry);
}

// The write-through put of a link just made: only under the write-through
// marker, for an entry with a record that is not an unchanged on-prem one,
// and only when the filter lets it through. The record is left as it is.
void putIfStreamed(Export& ex, const std::string& entry) {
  CacheStatRecord r;
  if (!ReadMetafile(ex, entry, r)) return;
  if (r.Origin == REMOTE && r.Modified == 0) return;
  if (!HasMarker(ex, parentOf(entry), kMarkerStream) || writeBackExcluded(ex, entry)) return;
  if (!ex.ops.putfile) return;
  std::string data = DataPath(ex, entry);
  int r2 = ex.ops.putfile(data.c_str(), entry.c_str(), nullptr);
  if (r2 != 0) {
    logErr("Error putting file {}, error : {}", data, r2);
    logTimeout(r2);
  }
}

// Fetch before a change that must act on the content: -5 and -10006 end
// the caller's operation; every other result lets it go on.
int fetchFirst(Export& ex, const char* dir, const char* name) {
  if (!ex.Enabled()) return 0;
  LookupArgs a;
  a.fetch = true;
  int r = LookupCache(ex, dir, name, a);
  if (r == -kTimeout) Log(kLogError, "Transport Layer Timeout");
  if (r == -5 || r == -kTimeout) return r;
  // A fetch that goes on after its open: the change waits for all of it.
  auto e = ResolvedPath(ex, dir, name);
  return e && !e->empty() ? WaitFetched(ex, *e, -1) : 0;
}

}  // namespace

void SetRemoteMkdir(RemoteMkdirFn fn) { remoteMkdir.store(fn ? fn : zylws::ws_mkdir); }

bool WithinExport(const Export& ex, const char* dir, const char* name) {
  if (!ex.Enabled()) return true;
  std::string root = ex.ExportRootEntry();
  if (root.empty()) return true;
  auto e = ResolvedPath(ex, dir, name);
  bool inside = e && e->size() > root.size() && e->compare(0, root.size(), root) == 0 && (*e)[root.size()] == '/';
  if (!inside && e && !name && *e == root) inside = true;
  if (!inside)
    logErr("Refusing a change of {} in {}: outside the served directory {}", text(name), text(dir), root);
  return inside;
}

int NewNameRefusal(const Export& ex, const char* dir, const char* name, bool isDir) {
  if (!ex.Enabled() || !name) return 0;
  auto parent = ResolvedPath(ex, dir, nullptr);
  if (!parent) return 0;  // not in the cache: no record is made for it
  std::string_view n(name);
  std::string why = LayoutRefusal(ex, *parent, n, isDir);
  if (why.empty()) return 0;
  logErr("Refusing the new name {}/{}: {}", *parent, n, why);
  return n.size() >= 251 ? -ENAMETOOLONG : -EINVAL;
}

void AfterUnlink(Export& ex, const char* dir, const char* name) {
  if (!ex.Enabled()) return;
  auto e = entryOf(ex, dir, name);
  if (!e || e->empty()) return;
  ForgetFetch(ex, *e);  // a failed fetch of the file gone says nothing of a later one
  if (ex.params.Download_Enable && ex.ops.unlink) {
    CacheStatRecord r;
    if (ReadMetafile(ex, *e, r) && parentMarked(ex, *e) && !writeBackExcluded(ex, *e)) {
      int rc = ex.ops.unlink(e->c_str());
      if (rc != 0) {
        logErr("Error unlink file {}, error : {}", *e, rc);
        logTimeout(rc);
      }
    }
  }
  updateRecord(ex, dir, name, *e, 0, 1, 0);
}

void AfterMkdir(Export& ex, const char* dir, const char* name) {
  if (!ex.Enabled()) return;
  auto e = entryOf(ex, dir, name);
  if (!e || e->empty()) return;
  int remoteSync = 0;
  if (ex.params.Download_Enable && parentMarked(ex, *e) && !writeBackExcluded(ex, *e)) {
    std::string data = DataPath(ex, *e);
    int rc = remoteMkdir.load()(data.c_str(), e->c_str());
    if (rc == 0)
      remoteSync = 1;
    else
      logErr("Remote mkdir failed: {}, error code {}\n", *e, rc);
  }
  updateRecord(ex, dir, name, *e, 1, 0, remoteSync);
  if (ex.params.Hier_Enable) CheckDirHier(ex, *e);
}

void AfterMknode(Export& ex, const char* dir, const char* name) {
  if (!ex.Enabled()) return;
  auto e = entryOf(ex, dir, name);
  if (!e || e->empty()) return;
  updateRecord(ex, dir, name, *e, 1, 0, 0);
}

void AfterLinkMade(Export& ex, const char* dir, const char* name, bool hardLink) {
  if (!ex.Enabled()) return;
  auto e = entryOf(ex, dir, name);
  if (!e || e->empty()) return;
  int kind = hardLink ? 3 : 4;
  if (ex.params.Download_Enable && parentMarked(ex, *e) && !writeBackExcluded(ex, *e)) {
    updateRecord(ex, dir, name, *e, kind, 0, 1);
    putIfStreamed(ex, *e);
    return;
  }
  updateRecord(ex, dir, name, *e, kind, 0, 0);
}

int BeforeRename(Export& ex, const char* olddir, const char* oldname, const char* newdir, const char* newname) {
  if (int r = fetchFirst(ex, olddir, oldname)) return r;
  if (!ex.Enabled() || !newdir || !newname) return 0;
  // A directory that moves: the fetches of files below it end first.
  if (auto o = ResolvedPath(ex, olddir, oldname); o && !o->empty()) WaitFetchesBelow(ex, *o);
  auto n = ResolvedPath(ex, newdir, newname);
  // A file being fetched that the rename replaces: its fetch ends first.
  if (n && !n->empty()) (void)WaitFetched(ex, *n, -1);
  struct stat st {};
  if (!n || n->empty() || LstatBeneath(ex.dataRoot, *n, st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  return fetchFirst(ex, newdir, newname);
}

void AfterRename(Export& ex, const char* olddir, const char* oldname, const char* newdir, const char* newname) {
  if (!ex.Enabled()) return;
  auto o = entryOf(ex, olddir, oldname);
  auto n = entryOf(ex, newdir, newname);
  if (!o || !n || o->empty() || n->empty()) return;
  ForgetFetch(ex, *o);
  ForgetFetch(ex, *n);
  MoveFetchesBelow(ex, *o, *n);

  // A rename onto the same file (the same name, or another hard link of it)
  // moves nothing: both names stay, and so do their records. Moving the
  // record would lose it, and the on-prem side has nothing to move either.
  struct stat os {}, ns {};
  if (*o == *n || (LstatBeneath(ex.dataRoot, *o, os) == 0 && LstatBeneath(ex.dataRoot, *n, ns) == 0 &&
                   sameFile(os, ns)))
    return;

  if (ex.params.Download_Enable && ex.ops.rename) {
    int rc = ex.ops.rename(o->c_str(), n->c_str());
    if (rc != 0) {
      logErr("Error rename file {} to {}, error : {}", *o, *n, rc);
      logTimeout(rc);
    }
  }

  // The record and, for a directory, its meta directory follow the entry.
  // Not atomic: a lookup in between may find the record under either name.
  struct stat st {};
  std::string ro = *o + ".stat", rn = *n + ".stat";
  if (LstatBeneath(ex.metaRoot, ro, st) == 0) {
    RemoveTreeBeneath(ex.metaRoot, rn);
    if (int err = RenameBeneath(ex.metaRoot, ro, rn)) {
      logErr("Could not rename meta file: {} to {} ({})", RecordPath(ex, *o), RecordPath(ex, *n),
             zerr::ErrnoText(err));
    } else if (LstatBeneath(ex.dataRoot, *n, st) != 0) {
      logErr("Could not find data file/directory: {} ({})", DataPath(ex, *n), zerr::ErrnoText(errno));
    } else if (S_ISDIR(st.st_mode)) {
      RemoveTreeBeneath(ex.metaRoot, *n);
      if (int dirErr = RenameBeneath(ex.metaRoot, *o, *n)) {
        if (dirErr != ENOENT)
          logErr("Could not rename meta directory: {} to {} ({})", MetaPath(ex, *o), MetaPath(ex, *n),
                 zerr::ErrnoText(dirErr));
      } else {
        CheckDirHier(ex, *n);
      }
    }
  }

  // Changes not yet written back follow the entry to its new name.
  RenamePending(ex, *o, *n);

  // The renamed entry is made durable (a link has nothing of its own to
  // flush).
  if (LstatBeneath(ex.dataRoot, *n, st) == 0 && !S_ISLNK(st.st_mode)) {
    int fd = OpenBeneath(ex.dataRoot, *n, O_RDONLY | O_NONBLOCK);
    if (fd < 0 || ::fsync(fd) != 0)
      Log(kLogInfo, fmt::format("Failed to sync {} : {}", DataPath(ex, *n), zerr::ErrnoText(errno)));
    if (fd >= 0) ::close(fd);
  }
}

int BeforeSetattr(Export& ex, const char* path) { return fetchFirst(ex, path, nullptr); }

void AfterSetattr(Export& ex, const char* path, const SetattrRequest& rq) {
  if (!ex.Enabled() || !ex.params.Download_Enable || rq.state) return;
  auto e = entryOf(ex, path, nullptr);
  if (!e || e->empty()) return;
  struct stat st {};
  if (!parentMarked(ex, *e) || LstatBeneath(ex.metaRoot, *e + ".stat", st) != 0 || writeBackExcluded(ex, *e))
    return;
  // The results of these calls are not examined: the client part logs its
  // failures, and the cache keeps the change.
  if ((rq.mask & kAttrSize) && ex.ops.ftruncate) ex.ops.ftruncate(e->c_str(), rq.size);
  if (rq.mask & kAttrMode) {
    if (rq.symlink) return;
    if (ex.ops.fchmod) ex.ops.fchmod(e->c_str(), rq.mode & 07777);
  }
  if (rq.mask & (kAttrAtime | kAttrMtime | kAttrAtimeServer | kAttrMtimeServer)) {
    if (rq.symlink || !ex.ops.utimes) return;
    if (LstatBeneath(ex.dataRoot, *e, st) != 0) {
      logErr("Could not read the times of {} ({})", DataPath(ex, *e), zerr::ErrnoText(errno));
      return;
    }
    fsrpc::Time64 t[2] = {{st.st_atim.tv_sec, st.st_atim.tv_nsec}, {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
    ex.ops.utimes(e->c_str(), t);
  }
}

}  // namespace cache
