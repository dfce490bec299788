/* The cache layer as the host adapter calls it: plain C, the per-export
 * context passed explicitly, no host types. Results follow the cache layer:
 * 0, or a negative errno (-5 input/output error, -10006 transport time-out);
 * zylfs_init_cache, zylfs_start_transport and zylfs_ensure_cached answer as
 * noted. A record lock that another process holds is -1 here (the host
 * answers it as it always did), except for zylfs_ensure_cached.
 *
 * Order at export creation (first export: the WS steps once per process):
 *   ex = zylfs_export_new(&cache_block);
 *   zylfs_ws_init_config(&ws_block, parse_error);   first export only
 *   zylfs_ws_set_timeout(cache_block.Zylfs_Timeout); first export only
 *   if (!zylfs_export_enabled(ex)) done;
 *   zylfs_init_cache(ex);            positive errno on failure
 *   zylfs_start_transport(ex);       -1: "Unable to create remote transport handle for %s."
 *   zylfs_lookup_export_root(ex, path);  then the VFS lookup_path of zylfs_export_data_root(ex)
 * Read path: zylfs_lookup (lookup), zylfs_getattr_check (getattrs),
 * zylfs_readdir_check (readdir), zylfs_ensure_cached (open2) before the VFS
 * call. zylfs_register_readdir_cb once per process, before the first
 * export's zylfs_start_transport. */
#ifndef ZYLFS_CACHE_CAPI_H
#define ZYLFS_CACHE_CAPI_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "fsal/cache/params.h"
#include "fsal/zylws/params.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zylfs_export zylfs_export;

/* A new context holding a copy of the block (never null). */
zylfs_export* zylfs_export_new(const struct zylfs_cache_params* p);
/* Waits for the export's fetches that outlived their opens, then frees;
 * a write-back journal that still holds entries goes on being retried
 * while the module is loaded (until an export on the same cache directory
 * takes it over, or zylfs_writeback_unload). */
void zylfs_export_free(zylfs_export* ex);
/* The module's unload: stops the retries of released exports. */
void zylfs_writeback_unload(void);
/* Enable_Cache after the block was read (off when Cache_Dir is empty). */
int zylfs_export_enabled(const zylfs_export* ex);
int32_t zylfs_export_timeout(const zylfs_export* ex);
/* The data root: the export's root object lies there. */
const char* zylfs_export_data_root(const zylfs_export* ex);

/* 0, or 22 when parse_error is set; only the first call acts. */
int zylfs_ws_init_config(const struct zylfs_ws_params* p, int parse_error);
void zylfs_ws_set_timeout(int32_t seconds);
/* The readdir callback of the listing layer, registered once per process. */
void zylfs_register_readdir_cb(void);

/* 0 or a positive errno. */
int zylfs_init_cache(zylfs_export* ex);
/* Fills the export's remote operations and starts the client part (first
 * call of the process only; it returns once the clients are ready and the
 * settle pause passed); 0 or -1. */
int zylfs_start_transport(zylfs_export* ex);

/* Stores path as the export root path and looks it up. */
int zylfs_lookup_export_root(zylfs_export* ex, const char* path);
/* lookup of name in the local directory dir. */
int zylfs_lookup(zylfs_export* ex, const char* dir, const char* name);
/* getattrs of the object at the local path: only -5 and -10006 fail. */
int zylfs_getattr_check(zylfs_export* ex, const char* path);
/* readdir of the directory at the local path (before the VFS readdir of
 * the same directory): lists it on the on-prem side when its record asks
 * for it; only -5 and -10006 fail. */
int zylfs_readdir_check(zylfs_export* ex, const char* path);
/* open2: makes sure the file at the local path is cached before it is
 * opened. create_like: opened for writing with truncation and not reading
 * (content is not fetched). write_through (may be null) receives 1 when the
 * file is to be streamed to the on-prem side while written. */
int zylfs_ensure_cached(zylfs_export* ex, const char* path, int create_like, int* write_through);
/* A fetch may go on after the open that started it (fsal/cache/fetch.h).
 * zylfs_fetches_listed: 0 when no fetch is under way or failed, so a read
 * need not name its file. zylfs_fetch_wait: waits until bytes [0, end) of
 * the file at the local path are in place or its fetch is done (end
 * UINT64_MAX: done); 0, or -5 when the fetch failed (the bytes are not
 * there). Reads wait for their range; writes, truncation, renames, opens
 * for writing and write-back wait for the whole fetch. */
int zylfs_fetches_listed(void);
int zylfs_fetch_wait(zylfs_export* ex, const char* path, uint64_t end);
/* zylfs_ensure_cached's answer when another process holds the file's
 * record lock: outside errno's range, never a negative errno. */
#define ZYLFS_LOCK_NOT_GRANTED (-0x10000)
/* Whether open2 may go on to the VFS open after zylfs_ensure_cached
 * answered r: 0 when it may, else the negative result to
 * report. -5, -10006 and -ENAMETOOLONG are reported as they are;
 * ZYLFS_LOCK_NOT_GRANTED means another process is fetching the file right
 * now (threads of this one wait for each other), so its content is not
 * whole yet: the client is asked to try again (-EAGAIN). Any other result
 * (a local failure such as -1 among them) lets the open go on. */
int zylfs_open_refusal(int r);
/* Whether an open with the host's open flags (FSAL_O_*) is create-like:
 * for writing with truncation and not for reading. */
int zylfs_open_create_like(uint32_t openflags);

/* The write path (fsal/cache/writeback.h); path: the file's local path.
 * zylfs_init_cache also reads the export's write-back journal; the retry
 * timer starts after zylfs_start_transport (retry_ms: its period) and
 * stops in zylfs_export_free. */
void zylfs_writeback_start(zylfs_export* ex, uint32_t retry_ms);
/* open2, after the VFS open succeeded: records the open; an open for
 * writing (openflags: the host's FSAL_O_*) under an open state in a
 * directory that streams its files starts the write stream, whose number
 * goes to *stream (0 none); without a state the file is marked dirty. */
int zylfs_after_open(zylfs_export* ex, const char* path, uint32_t openflags, int no_create, int with_state,
                     int64_t* stream);
/* close2 of an open made for writing or truncation: ends the stream or,
 * when the open changed the content (changed non-zero), writes the file
 * back (a failure goes to the journal). */
int zylfs_close_write(zylfs_export* ex, const char* path, int64_t stream, int changed);
/* Forwards a completed host write (amount bytes of iov at offset) into the
 * write stream. */
void zylfs_stream_write(zylfs_export* ex, int64_t stream, const struct iovec* iov, int iov_count, size_t amount,
                        uint64_t offset);
/* A write that no open of the module preceded (NFSv3, anonymous state). */
void zylfs_mark_dirty(zylfs_export* ex, const char* path);
/* A commit or the host's close of its shared descriptor: writes a dirty
 * file back; 0 when it was not dirty. */
int zylfs_writeback_dirty(zylfs_export* ex, const char* path);
/* A commit: writes a dirty file back, or journals a file open for writing
 * so that a crash before its close does not lose what the commit
 * acknowledged; 0, or -EIO when neither could be done. */
int zylfs_commit_write(zylfs_export* ex, const char* path);
/* A write acknowledged as stable: journals a file whose write-back is due,
 * as a commit would; 0, or -EIO when it could not be journaled. */
int zylfs_stable_write(zylfs_export* ex, const char* path);
/* 1 when the file's changes have yet to reach the on-prem side (in the
 * write-back journal, dirty, or open for writing), else 0. */
int zylfs_pending_writeback(zylfs_export* ex, const char* path);

/* Where the cache layer's lines go (level 3 failures, 6 information);
 * null: the process log. */
void zylfs_set_log_sink(void (*sink)(int level, const char* line));
/* The per-file information lines (off by default). */
void zylfs_set_file_log(int on);

#ifdef __cplusplus
}
#endif

#endif
