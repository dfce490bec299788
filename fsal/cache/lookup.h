// The read path: before the host serves a local object, make the data tree
// agree with the on-prem tree as far as the operation needs it, fetching a
// file's content on demand.
//
// A lookup opens its meta directory once and checks the markers and the
// record in it (MetaDir). Record locks only decide between processes:
// inside the process, lookups of one entry run one at a time behind a
// blocking per-entry gate (gates never nest), so a second open of a file
// being fetched waits and then finds it local, and a thread that waited
// behind a lookup that ran out of the retry budget answers the same
// time-out without asking again. A name the on-prem side just said it does
// not have (no record yet) is not asked about again for a quarter of a
// second: the lookups of one create take the first answer.
//
// A fetch marks its record remote before the transfer and local only when
// the whole content is in place, and writes through a descriptor of the
// data file opened without following links. The transfer goes on beside
// the open on a thread of its own (at most 8 per process; past that the
// open fetches the whole file itself; see fetch.h). Reads and writes that
// no open preceded (NFSv3) fetch first, as an open would. A listing writes
// its records unsynced, then syncs the meta and data trees before the
// directory's record says it is listed (a failed sync fails the listing).
// Paths of PATH_MAX bytes or more fail with ENAMETOOLONG; nothing is cut.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

#include "fsal/cache/context.h"

namespace cache {

// The host's open flags as open2 receives them (FSAL_O_READ, FSAL_O_WRITE,
// FSAL_O_TRUNC), not the POSIX ones.
inline constexpr std::uint32_t kOpenRead = 0x1, kOpenWrite = 0x2, kOpenTrunc = 0x40;
// An open for writing with truncation and not for reading: its content
// would be dropped, so it is not fetched.
constexpr bool CreateLike(std::uint32_t openFlags) {
  return (openFlags & kOpenWrite) && (openFlags & kOpenTrunc) && !(openFlags & kOpenRead);
}

struct LookupArgs {
  bool exportRoot = false;
  bool fetch = false;
  bool createLike = false;  // opened for writing with truncation, not reading
  bool listing = false;
  bool lookup = false;
};

// lookup_cache: 0, a positive code that callers treat as success, or a
// negative errno (-5 input/output error, -10006 transport time-out), or
// kLockNotGranted (store.h) when another holder keeps a record's lock. dir is a local path (or empty), name may be
// null; writeThrough (may be null) receives 1 when the file should be
// streamed to the on-prem side while written.
int LookupCache(Export& ex, const char* dir, const char* name, const LookupArgs& a, int* writeThrough = nullptr);

// get_remote_file: brings one file's content into the data tree and marks
// its record local; 0, kLockNotGranted, -1 (a local failure), -5 or -10006.
int GetRemoteFile(Export& ex, std::string_view entry, bool createMissing, bool createLike, const struct stat& st);

// Threads of this process waiting for another one's lookup of the same
// entry to end (lookups of one entry run one at a time; for tests).
int LookupsWaiting();

// The calls the host adapter makes, by operation:
// root resolution: the export root path (stored) and the lookup.
int LookupExportRoot(Export& ex, const char* path);
// lookup of name in the directory at local path dir.
int LookupName(Export& ex, const char* dir, const char* name);
// getattrs of the object at local path (lock failures are ignored: only
// -5 and -10006 are returned as failures).
int GetattrCheck(Export& ex, const char* path);
// open2 of the file at local path: ensures the content is cached before the
// open (createLike: opened for writing with truncation and not reading).
int EnsureCached(Export& ex, const char* path, bool createLike, int* writeThrough);

}  // namespace cache
