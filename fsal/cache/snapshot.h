// Snapshots, the backup level and the debugging dump of one entry.
//
// A snapshot of a whole export moves its sync time to now, so that what the
// cache holds is compared with the on-prem side again. A path-wise snapshot
// refreshes single entries: a file's record is rewritten as remote (its
// content is fetched again at the next access), and a directory gets the
// markers that switch fetch, write-back, write-through and lock sync placed
// or removed, and may get new fetch and write-back filters.
//
// The on-prem side's requests arrive on a task of the client part, with no
// request context of the host: they reach exports through the registry
// below, where the host adapter enters each export under its host id and
// with a hook that drops what the host's metadata cache holds for an entry.
//
// Threads: any thread. Routines of one export may run beside the host's
// lookups; flags and filters are switched on by stores that readers may see
// late but never torn (filters are swapped in whole).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/zylrpc/snapshot_c.h"
#include "fsal/cache/context.h"

namespace cache {

// ---- the export registry ------------------------------------------------------------

// Drops what the host caches of an entry (entry path; "" is the data root).
using InvalidateFn = std::function<void(const std::string& entry)>;

// Enters an export under its host id (an export of this module, cached or
// not; a later entry under the same id replaces the earlier one). The first
// entry of the process installs create_snapshot_wrapper as the routine of
// the on-prem side's snapshot requests.
void RegisterExport(std::int64_t id, Export* ex, InvalidateFn invalidate);
// Removes every entry of ex; returns once no request uses it any more.
void UnregisterExport(const Export* ex);

// ---- the routines --------------------------------------------------------------------

// The marker depth of a request text: its leading decimal digits (an empty
// or non-numeric text reads 0; a number too large for an int reads as one
// that no mode has).
int ParseDepth(const char* text);

// "Snapshot time set to %s\n".
std::string ShowSnapshot(const Export& ex);
// Moves the sync time to now and stores it in epoch_file; nullopt for an
// export without caching.
std::optional<std::string> CreateSnapshot(Export& ex);
// Refreshes the entry path req.paths; nullopt when nothing is answered.
// invalidate (may be empty) is called for every entry refreshed.
std::optional<std::string> UpdateSnapshot(const struct Snapshot& req, Export& ex, const InvalidateFn& invalidate = {});
// "%d".
std::string GetBackupLevel(const Export& ex);
// Writes the level to backup_level and keeps it: "1", or "0" on failure.
std::string SetBackupLevel(Export& ex, std::int32_t level);
// The whole request of the on-prem side, by the registry: 0, or 1 with the
// reason in err. out and err are size bytes each.
int CreateSnapshotWrapper(const struct Snapshot* req, int size, char* out, char* err);

// The dump of one entry on standard output (null ex: no request context).
void ShowCache(const Export* ex, std::string_view entry);
// The same for the export registered under id.
void ShowCacheById(std::int64_t id, std::string_view entry);
void PrintStat(const struct stat& st);

// Tests: answers in place of the write-back journal (PendingWriteBack)
// (empty: the journal answers).
void SetWritebackPendingForTest(std::function<bool(const Export&, std::string_view)> fn);

}  // namespace cache
