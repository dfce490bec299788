// The cache tree of one export: records, markers, placeholders, the epoch
// and backup-level files, and the discipline that every writer follows.
//
// Paths. An entry path is the entry's path below the data root and begins
// with "/" ("" is the export root). The record of an entry is
// meta root + entry path + ".stat"; a directory entry also has the meta
// directory meta root + entry path; the content lies at data root + entry
// path. Every path of the tree is resolved beneath its root (openat2 with
// RESOLVE_BENEATH, and RESOLVE_NO_SYMLINKS unless a routine follows a link on
// purpose), so no name from the on-prem side reaches outside the cache.
//
// Locks. A reader holds a shared record lock on bytes 0..183, a writer an
// exclusive one on bytes 0..39; both are requested without waiting, and one
// that is not granted at once is a failure (a reader reports "no record").
// The locks belong to the open file, so two threads of one process exclude
// each other as two processes do.
// lstat, open and symlink are repeated on EINTR (at most six attempts), lock
// requests without limit. A close is never repeated (zfile::Close): one that
// fails with EINTR has released the descriptor all the same.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fsal/cache/context.h"
#include "fsal/cache/record.h"
#include "pkg/util/zfile/zfile.h"

namespace cache {

// ---- names ------------------------------------------------------------------------

// A name of one entry as the on-prem side may send it: not empty, not "." or
// "..", no "/" and no NUL.
bool SafeName(std::string_view name);
// An entry path: "" or "/" followed by safe names separated by "/" (a doubled
// or trailing "/" is tolerated).
bool SafeEntryPath(std::string_view entry);
// Why the tree cannot hold an entry of that name and kind in the meta
// directory metaDir (empty: it can): a directory named like a marker, a
// directory "x.stat" beside a file "x" (or the reverse), a name of 251
// bytes or more.
std::string LayoutRefusal(const Export& ex, std::string_view parentEntry, std::string_view name, bool isDir);

// ---- record files -----------------------------------------------------------------

// Requests a record lock without waiting (type F_RDLCK, F_WRLCK or F_UNLCK;
// bytes 0..len-1); 0 or the errno. EINTR is retried.
int LockRecord(int fd, short type, off_t len);
// The cache layer's result for a record lock that another holder keeps:
// outside errno's range, so that it never reads as a negative errno (-1 is
// -EPERM). Only the host adapter (capi) turns it into the host's answer.
inline constexpr int kLockNotGranted = -0x10000;
// The result for LockRecord's failure err: kLockNotGranted when another
// holder keeps the lock (EAGAIN, EACCES), else -1 (a local failure, which
// the host answers as it always did).
int LockFailure(int err);
// Reads and writes a whole record at offset 0; 0 or the errno (EIO for a
// short transfer).
int ReadRecordFd(int fd, CacheStatRecord& r);
int WriteRecordFd(int fd, const CacheStatRecord& r);

// The record path, meta directory and data path of an entry.
std::string RecordPath(const Export& ex, std::string_view entry);
std::string MetaPath(const Export& ex, std::string_view entry);
std::string DataPath(const Export& ex, std::string_view entry);

// Opens a path of the tree beneath root (root + "/" + rel); -1 with errno
// set when it cannot (also when it would leave root or pass a link).
int OpenBeneath(const std::string& root, std::string_view rel, int flags, mode_t mode = 0, bool followLinks = false);
// The roots of the export's trees are held open from InitCache until the
// export ends (Export::heldRoots), so that resolutions beneath them need
// not open them by path each time.
void HoldRoots(Export& ex);
// lstat beneath root; 0 or -1 with errno.
int LstatBeneath(const std::string& root, std::string_view rel, struct stat& st);

// get_resolved_path: the entry path of name inside the local directory dir
// (name may be null or empty); nullopt when the result is no safe entry
// path. Its length is the caller's to check (LookupCache refuses paths
// that the platform cannot open).
std::optional<std::string> ResolvedPath(const Export& ex, const char* dir, const char* name);

// read_metafile: true when a whole record was read under the shared lock;
// false when there is none or it cannot be read now (lock not granted).
bool ReadMetafile(const Export& ex, std::string_view entry, CacheStatRecord& r);

// metadata_update: 0, or 1 when a record file cannot be opened, locked or
// repositioned.
int MetadataUpdate(Export& ex, std::string_view entry, int kind, int remove, int no_create, int modified,
                   int remote_sync);

// Whether the meta directory of entry holds the marker.
bool HasMarker(const Export& ex, std::string_view dirEntry, std::string_view marker);
// The marker's size (-1: missing).
long MarkerSize(const Export& ex, std::string_view dirEntry, std::string_view marker);

// One meta directory, opened beneath the meta root once for a run of checks
// of the names in it: each check is then one system call on the open
// directory instead of a resolution from the root. A directory that cannot
// be opened holds nothing (its checks fail with the errno of the open).
class MetaDir {
 public:
  MetaDir(const Export& ex, std::string_view dirEntry);
  MetaDir(const MetaDir&) = delete;
  MetaDir& operator=(const MetaDir&) = delete;

  // As HasMarker.
  bool Has(std::string_view marker) const;
  // lstat of one name in the directory (a safe name: EINVAL otherwise); 0
  // or -1 with errno.
  int Lstat(const std::string& name, struct stat& st) const;
  // Opens one name in the directory without passing a link (O_CLOEXEC is
  // added); the descriptor or -1 with errno.
  int Open(const std::string& name, int flags) const;
  // Removes one name of the directory (not a directory); 0 or -1 with errno.
  int Unlink(const std::string& name) const;

 private:
  // Why name cannot be looked at (0: it can): the directory did not open,
  // or, with oneName, it is no single safe name.
  int refusal(const std::string& name, bool oneName) const;

  std::shared_ptr<const zfile::Fd> dir_;  // shared with the kept ones (store.cpp)
  int fd_ = -1;
  int err_ = 0;  // why it could not be opened
};
// A directory of the meta tree is about to be renamed or removed: kept
// meta directories are opened again at their next use.
void MetaDirChanged();

// update_metadata_hier on the meta directory of dirEntry: type 0 m, 1 d, 2 t,
// 3 s; op 2 sets, 4 clears.
void UpdateMetadataHier(const Export& ex, std::string_view dirEntry, int type, int op);
// check_dir_hier: the hereditary markers of the parent.
void CheckDirHier(const Export& ex, std::string_view dirEntry);
// create_data_path: a placeholder or a symbolic link from st. durable:
// written synchronously; a listing passes false and makes all that it
// wrote durable at once when it ends (SyncTrees). exclusive: the name was
// found absent and is made only if it still is (nothing there is removed
// or reopened). 0, or the errno that kept it from being made (EEXIST: the
// name exists now, exclusive only).
int CreateDataPath(Export& ex, std::string_view entry, const char* linkTarget, const struct stat& st,
                   bool durable = true, bool exclusive = false);
// Makes what was written to the meta and data trees durable (one syncfs
// each); 0 or the errno of the first failure.
int SyncTrees(const Export& ex);
// create_dir: the meta and data directories of parent/name; 0 or an errno.
int CreateDir(Export& ex, std::string_view parentEntry, std::string_view name, bool inherit, const struct stat& st);
// mkdir_p: 0, or -1 with errno.
int MkdirP(const std::string& path, mode_t mode);

// init_cache: makes the cache directory and its roots, sets the sync time
// and the backup level; 0 or a positive errno.
int InitCache(Export& ex);

// The export's sync time as stored in epoch_file (nullopt: missing/short).
std::optional<std::int64_t> ReadEpochFile(const std::string& path);

// filtered: 1 when the entry is excluded by the fetch (selector 0) or
// write-back (1) filter ("#"-separated shell patterns, "*" matching "/"),
// else 0; -ENAMETOOLONG for a path of PATH_MAX bytes or more.
int Filtered(const Export& ex, std::string_view entry, int selector);
// Removes root/rel and everything below it, without following links and
// without leaving its file system; nothing there is success. 0 or an errno.
int RemoveTreeBeneath(const std::string& root, std::string_view rel);
// Renames root/from to root/to, both resolved beneath root without passing
// a link; 0 or an errno.
int RenameBeneath(const std::string& root, std::string_view from, std::string_view to);
// Removal of an entry that vanished on the on-prem side: below a mount
// point a tombstone record (data kept), else record, meta directory and
// data go, without following links.
void RemoveEntry(Export& ex, std::string_view entry, bool belowMount);
// Marks the records of a directory as pending a listing; -1 when the meta
// directory cannot be opened. Variant 0 (before a confirmation listing):
// Origin REMOTE becomes UNKNOWN, a non-zero RemoteSync 16. Variant 1 (a
// directory made again): a regular file's REMOTE record with Modified 1
// becomes UNKNOWN.
int MarkPending(Export& ex, std::string_view dirEntry, int variant = 0);
// The directory that holds the entry's data, opened beneath the data root
// without passing a link (O_PATH; the caller closes it), and the entry's
// last element in name; -1 with errno set.
int OpenDataParent(const Export& ex, std::string_view entry, std::string& name);

}  // namespace cache
