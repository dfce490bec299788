/* The cache layer's namespace, attribute and lock steps as the host adapter
 * calls them: plain C, paths are local paths below the data root.
 *
 * Namespace changes: the adapter calls the VFS layer first and, when it
 * succeeded, the matching zylfs_after_* step; those never fail the host's
 * operation. zylfs_before_rename and zylfs_before_setattr run before the VFS
 * call and answer 0, -5 or -10006 (the latter two fail the operation). */
#ifndef ZYLFS_CACHE_CAPI_NS_H
#define ZYLFS_CACHE_CAPI_NS_H

#include <stddef.h>
#include <stdint.h>

#include "fsal/cache/capi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when a namespace change may touch name in dir (name null: the object
 * at dir itself): it lies inside the served directory; else 0 and the
 * change is refused before the VFS call. */
int zylfs_within_export(zylfs_export* ex, const char* dir, const char* name);
/* Before a client makes an entry named name in dir (is_dir: a directory
 * or node that gets a meta directory): 0, or the negative errno to refuse
 * a name the cache cannot hold with. */
int zylfs_new_name_refusal(zylfs_export* ex, const char* dir, const char* name, int is_dir);
void zylfs_after_unlink(zylfs_export* ex, const char* dir, const char* name);
void zylfs_after_mkdir(zylfs_export* ex, const char* dir, const char* name);
void zylfs_after_mknode(zylfs_export* ex, const char* dir, const char* name);
/* A symbolic link (hard 0) or a hard link (hard 1) named name in dir. */
void zylfs_after_link_made(zylfs_export* ex, const char* dir, const char* name, int hard);
/* newdir may be null when the new directory's place is not known. */
int zylfs_before_rename(zylfs_export* ex, const char* olddir, const char* oldname, const char* newdir,
                        const char* newname);
void zylfs_after_rename(zylfs_export* ex, const char* olddir, const char* oldname, const char* newdir,
                        const char* newname);
int zylfs_before_setattr(zylfs_export* ex, const char* path);
/* After a successful VFS setattr; mask: the host's attribute mask; mode:
 * POSIX mode bits with the export's umask cleared; with_state: carried by an
 * open state (then only the cache changes). */
void zylfs_after_setattr(zylfs_export* ex, const char* path, uint64_t mask, uint64_t size, uint32_t mode,
                         int symlink, int with_state);

/* Lock types as the host gives them: read 0, write 1, none 2. */
struct zylfs_lock_range {
  int type;
  uint64_t start;
  uint64_t length;
};
/* lock_op2 of the object at path (key: its handle key; state: the request's
 * state or null; open_key: for a lock state, the key of its open state, or
 * null). Returns 0 when the VFS layer is to handle the request; 1 when the
 * answer is the errno in *code (0: success); 2 when it is the host major
 * status in *code. conflict may be null. */
int zylfs_lock_op(zylfs_export* ex, const char* path, const void* key, size_t key_len, const void* state,
                  const void* open_key, size_t open_key_len, int op, const struct zylfs_lock_range* req,
                  struct zylfs_lock_range* conflict, int* code);
/* The close of a state whose own key is state_key. */
void zylfs_lock_state_closed(zylfs_export* ex, const void* key, size_t key_len, const void* state,
                             const void* state_key, size_t state_key_len);

#ifdef __cplusplus
}
#endif

#endif
