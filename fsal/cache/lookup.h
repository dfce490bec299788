// The read path: before the host serves a local object, make the data tree
// agree with the on-prem tree as far as the operation needs it, fetching a
// file's content on demand.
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
