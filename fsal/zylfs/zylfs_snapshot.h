/* The export's entry in the cache layer's snapshot registry: made when the
 * export is created, removed at its release (which waits for a snapshot
 * request that uses it). */
#ifndef ZYLFS_SNAPSHOT_H
#define ZYLFS_SNAPSHOT_H

struct zylfs_fsal_export;

void zylfs_snapshot_attach(struct zylfs_fsal_export *exp);
void zylfs_snapshot_detach(struct zylfs_fsal_export *exp);
/* Debugging: the dump of one entry path of the calling thread's export. */
void show_cache(const char *path);

#endif
