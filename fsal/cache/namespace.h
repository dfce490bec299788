// Namespace and attribute changes made through the export: the data tree
// is changed by the host's VFS layer first; these steps then repeat the
// change on the on-prem side where the export writes back, and bring the
// entry's record in line. A remote failure is logged and never fails the
// host's operation: the cache keeps its change. A rename that moves
// nothing (onto itself or another link of the same file) is not forwarded.
//
// dir, olddir, newdir and path are local paths (below the data root), as
// the host adapter knows them; names are single path elements.
#pragma once

#include <cstdint>

#include "fsal/cache/context.h"

namespace cache {

// The on-prem mkdir (local directory path, entry path); the bridge's by
// default, replaced by tests.
using RemoteMkdirFn = int (*)(const char* localdir, const char* entry);
void SetRemoteMkdir(RemoteMkdirFn fn);

// Whether a namespace change may touch the entry name in the local
// directory dir (name null: the object at dir itself, which may be the
// served directory). The export's root object is the data root, above the
// served directory: a change outside the served directory would reach
// on-prem entries that the export does not serve, so only entries inside
// it qualify (every entry, when the served directory is the data root).
// A refusal is logged.
bool WithinExport(const Export& ex, const char* dir, const char* name);

// Whether an entry that a client makes (create, mkdir, mknode, symlink,
// link, or the new name of a rename) may be named name in the local
// directory dir: 0, or the negative errno to refuse it with when the
// cache's layout cannot hold it as an on-prem entry could not be held
// either (LayoutRefusal: a name that would make a record name too long
// answers -ENAMETOOLONG, a directory named like a marker and a name whose
// record or meta directory clashes with a neighbour's -EINVAL). Such an
// entry would never be written back, or would be read as a marker. The
// refusal is logged.
int NewNameRefusal(const Export& ex, const char* dir, const char* name, bool isDir);

// After a successful VFS unlink of name in dir: the on-prem unlink when the
// entry has a record, its directory a write-back or write-through marker and
// the write-back filter lets it through; then the record (and a directory's
// meta directory) goes.
void AfterUnlink(Export& ex, const char* dir, const char* name);
// After a successful VFS mkdir: the on-prem mkdir under a marker; the record
// says whether the on-prem side has the directory; with Hier_Enable the
// parent's hereditary markers are inherited.
void AfterMkdir(Export& ex, const char* dir, const char* name);
// After a successful VFS mknode: the node is recorded as a directory.
void AfterMknode(Export& ex, const char* dir, const char* name);
// After a successful VFS symlink or link (hardLink): under a marker the
// entry is recorded as present on-prem and, under the write-through marker,
// put there.
void AfterLinkMade(Export& ex, const char* dir, const char* name, bool hardLink);

// Before the VFS rename: the old entry's content is brought into the cache,
// and a directory that the new name replaces gets its entries listed (one
// that the cache has not listed looks empty although the on-prem side fills
// it; the VFS layer must refuse to replace it). 0 to go on, or -5 / -10006
// to fail the rename with.
int BeforeRename(Export& ex, const char* olddir, const char* oldname, const char* newdir, const char* newname);
// After a successful VFS rename: the on-prem rename (with Download_Enable,
// whatever the markers and the filter say), then the record and the meta
// directory move, and the renamed entry is flushed.
void AfterRename(Export& ex, const char* olddir, const char* oldname, const char* newdir, const char* newname);

// Before the VFS setattr: the object's content is brought into the cache
// (a truncation must not act on a placeholder). 0 or -5 / -10006.
int BeforeSetattr(Export& ex, const char* path);

// The host's attribute mask bits that the forwarding reads.
inline constexpr std::uint64_t kAttrSize = 0x4, kAttrMode = 0x80, kAttrAtime = 0x1000, kAttrMtime = 0x8000,
                               kAttrAtimeServer = 0x200000, kAttrMtimeServer = 0x400000;

struct SetattrRequest {
  std::uint64_t mask = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // POSIX permission bits, the export's umask cleared
  bool symlink = false;
  bool state = false;  // carried by an open state
};
// After a successful VFS setattr. One carried by an open state changes only
// the cache. Otherwise size, mode and times go to the
// on-prem side where the entry has a record, its directory a marker and the
// filter lets it through. Owner and group are never forwarded. Times are
// sent as the data file holds them after the VFS call, so that a time set to
// the server's clock or left unchanged arrives as the cache has it.
void AfterSetattr(Export& ex, const char* path, const SetattrRequest& rq);

}  // namespace cache
