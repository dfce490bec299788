/* The object operations that change the namespace or the attributes: each
 * calls the VFS layer first, then the cache layer's step. */
#ifndef ZYLFS_NAMESPACE_H
#define ZYLFS_NAMESPACE_H

#include "zylfs_int.h"

fsal_status_t zylfs_mkdir(struct fsal_obj_handle *dir_hdl, const char *name,
			  struct fsal_attrlist *attrs_in,
			  struct fsal_obj_handle **new_obj,
			  struct fsal_attrlist *attrs_out);
fsal_status_t zylfs_mknode(struct fsal_obj_handle *dir_hdl, const char *name,
			   object_file_type_t nodetype,
			   struct fsal_attrlist *attrs_in,
			   struct fsal_obj_handle **new_obj,
			   struct fsal_attrlist *attrs_out);
fsal_status_t zylfs_symlink(struct fsal_obj_handle *dir_hdl, const char *name,
			    const char *link_path,
			    struct fsal_attrlist *attrs_in,
			    struct fsal_obj_handle **new_obj,
			    struct fsal_attrlist *attrs_out);
fsal_status_t zylfs_link(struct fsal_obj_handle *obj_hdl,
			 struct fsal_obj_handle *destdir_hdl, const char *name);
fsal_status_t zylfs_rename(struct fsal_obj_handle *obj_hdl,
			   struct fsal_obj_handle *olddir_hdl,
			   const char *old_name,
			   struct fsal_obj_handle *newdir_hdl,
			   const char *new_name);
fsal_status_t zylfs_unlink(struct fsal_obj_handle *dir_hdl,
			   struct fsal_obj_handle *obj_hdl, const char *name);
fsal_status_t zylfs_setattr2(struct fsal_obj_handle *obj_hdl, bool bypass,
			     struct state_t *state,
			     struct fsal_attrlist *attrs);

/* The local path of an object for a cache step: 1 when `out` holds it, 0
 * when the export has no cache or the object's place is not known (the
 * step is skipped), -ENAMETOOLONG when it does not fit (the operation then
 * fails: a path cut short would name another object). An object decoded
 * from a file handle after a restart, or after its place was forgotten
 * (registry.h), has no known place until a lookup or a listing names it
 * again; the VFS layer answers reads of it from the data tree as it is,
 * but on an export with a cache whatever would change the tree through it
 * is refused (zylfs_unplaced_refusal): the change could never be repeated
 * on-prem. A file that was never fetched is refused at open (see open2). */
int zylfs_object_path(struct zylfs_fsal_export *exp,
		      struct fsal_obj_handle *sub, char *out, size_t len);

/* ESTALE for a change through an object whose place is not known (`what`
 * names it in the log line): the client looks the object up again, which
 * names its place, and repeats the step. */
fsal_status_t zylfs_unplaced_refusal(const char *what);

/* A change of the entry name in the directory sub (name NULL: of the
 * object sub itself) is refused with the errno `refusal` when it would
 * touch an entry outside the served directory, and as stale when the place
 * of sub is not known on an export with a cache; no error otherwise. */
fsal_status_t zylfs_confine(struct zylfs_fsal_export *exp,
			    struct fsal_obj_handle *sub, const char *name,
			    int refusal);

/* A new entry named name in the directory dsub (create, mkdir, mknode,
 * symlink, the new name of a link): refused with the errno `outside` when
 * it lies outside the served directory, refused when the cache cannot hold
 * its name (is_dir: it gets a meta directory), and refused as stale when
 * the place of dsub is not known on an export with a cache; no error
 * otherwise. */
fsal_status_t zylfs_admit_new(struct zylfs_fsal_export *exp,
			      struct fsal_obj_handle *dsub, const char *name,
			      bool is_dir, int outside);

#endif
