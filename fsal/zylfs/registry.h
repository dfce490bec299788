/* Module-wide records that outlive one host object: the place of every
 * object in the tree and the per-open and per-lock data. The metadata cache
 * above the module drops and re-creates handle objects at will, so nothing of
 * this lives in a handle. Callable from the host adapter's C code. */
#ifndef ZYLFS_REGISTRY_H
#define ZYLFS_REGISTRY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An object's place: the key of its parent directory and its name there.
 * The export's root directory is recorded with zylfs_place_root. Keys are
 * the host's handle keys (bytes). `exp` tells exports apart. */
void zylfs_place_root(const void *exp, const void *key, size_t key_len);
void zylfs_place_set(const void *exp, const void *key, size_t key_len,
		     const void *parent_key, size_t parent_len,
		     const char *name);
/* Forgets `key` when its recorded place is (parent, name); another link
 * of the same object keeps its own place. */
void zylfs_place_unlink(const void *exp, const void *key, size_t key_len,
			const void *parent_key, size_t parent_len,
			const char *name);
/* Writes the entry path ("/" for the root, "/a/b" below it) of `key` into
 * `out` (`out_len` bytes with the terminating zero). Returns 0, ENOENT when
 * the place is not known (a handle decoded after a restart whose parents
 * were never looked up), ENAMETOOLONG when the path does not fit. */
int zylfs_place_path(const void *exp, const void *key, size_t key_len,
		     char *out, size_t out_len);
/* Drops every place of one export (export release). */
void zylfs_place_forget_export(const void *exp);
/* A host handle object of `key` was made (hold) or freed (release). A
 * place is kept while a handle object of its key or of an entry below it
 * is alive; released places are kept too, up to a bound
 * (ZYLFS_RETAINED_PLACES per export, the oldest forgotten first), for a
 * client that names an object by a handle the host no longer holds.
 * A forgotten place reads as not known (ENOENT) until a lookup or a
 * listing names the object again. */
#define ZYLFS_RETAINED_PLACES 65536
void zylfs_place_hold(const void *exp, const void *key, size_t key_len);
void zylfs_place_release(const void *exp, const void *key, size_t key_len);
/* Tests: the bound of released places, and the entries of one export. */
void zylfs_place_set_retained(size_t n);
size_t zylfs_place_count(const void *exp);

/* Per open or lock state (the host's state object, by address). */
struct zylfs_state_info {
	uint64_t stream;	/* remote write stream, 0 none */
	uint32_t open_flags;	/* the host's open flags of this open */
	uint32_t lock_slot;	/* remote lock slot, 0 none */
	uint32_t changed;	/* this open wrote, truncated or created */
};
void zylfs_state_add(const void *state);
void zylfs_state_remove(const void *state);
/* Returns 0 and copies the record, or ENOENT. */
int zylfs_state_get(const void *state, struct zylfs_state_info *out);
/* Returns 0, or ENOENT when the state is not known. */
int zylfs_state_set_open(const void *state, uint32_t open_flags);
int zylfs_state_set_stream(const void *state, uint64_t stream);
int zylfs_state_set_lock_slot(const void *state, uint32_t slot);
/* Ties a state to the state it was made for (a lock state to its open). */
int zylfs_state_set_related(const void *state, const void *related);
/* The record of the open that a state stands for: the state's own when it
 * is an open (its open flags are set), else that of the open it was made
 * for while that open still exists. 0, or ENOENT. */
int zylfs_state_open_of(const void *state, struct zylfs_state_info *out);
/* As zylfs_state_open_of, and records on that open that the file's content
 * changed through it (before the copy is taken). */
int zylfs_state_changed_by(const void *state, struct zylfs_state_info *out);
size_t zylfs_state_count(void);

#ifdef __cplusplus
}
#endif

#endif
