/* Snapshots, the backup level and the dump of one entry as the host adapter
 * calls them: plain C, the per-export context passed explicitly.
 *
 * The adapter enters every export of the module under its host id when it
 * is created (zylfs_snapshot_register) and removes it at its release; the
 * on-prem side's snapshot requests (create_snapshot_wrapper, installed as
 * the routine of those requests by the first entry) find exports only
 * there. The invalidate hook drops what the host's metadata cache holds for
 * an entry path ("" is the data root); it is called on the requesting task,
 * which has no request context of the host.
 *
 * The routines that answer a text keep it in a buffer of the calling thread
 * that the thread's next call of the same routine overwrites; null means no
 * answer.
 *
 * Debian's NFS-Ganesha 4.3 has no hooks for the snapshot and backup-level
 * tables, so zylfs_show_snapshot, zylfs_get_backup_level and the rest are
 * C entry points only. */
#ifndef ZYLFS_CACHE_SNAPSHOT_CAPI_H
#define ZYLFS_CACHE_SNAPSHOT_CAPI_H

#include <stdint.h>
#include <sys/stat.h>

#include "app/zylrpc/snapshot_c.h"
#include "fsal/cache/capi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* host and id as registered; entry an entry path. */
typedef void (*zylfs_invalidate_fn)(void *host, int64_t id, const char *entry);

void zylfs_snapshot_register(int64_t id, zylfs_export *ex, zylfs_invalidate_fn fn, void *host);
/* Removes every entry of the export; returns once no snapshot request uses
 * it any more. */
void zylfs_snapshot_unregister(zylfs_export *ex);

/* "Snapshot time set to %s\n"; null without caching. */
const char *zylfs_show_snapshot(zylfs_export *ex);
/* Moves the sync time to now: "Snapshot time set from %s to %s\n"; null
 * without caching. */
const char *zylfs_create_snapshot(zylfs_export *ex);
/* Refreshes the one entry path request->paths; null when nothing is
 * answered. */
const char *zylfs_update_snapshot(struct Snapshot *request, zylfs_export *ex);
/* The backup level ("%d"); "1" or "0" for a set. */
const char *zylfs_get_backup_level(zylfs_export *ex);
const char *zylfs_set_backup_level(zylfs_export *ex, int32_t level);

/* The on-prem side's request: 0, or 1 with the reason in err; out and err
 * are size bytes each. */
int create_snapshot_wrapper(struct Snapshot *request, int size, char *out, char *err);

/* The dump of one entry on standard output, of the export registered
 * under id ("Export not available" for an id without one). */
void zylfs_show_cache_id(int64_t id, const char *entry);
/* Twelve lines of a stat image on standard output. */
void PrintStat(const struct stat *st);

#ifdef __cplusplus
}
#endif

#endif
