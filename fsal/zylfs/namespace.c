/* Namespace and attribute operations: the VFS layer changes the data tree,
 * the module keeps every object's place, and the cache layer repeats the
 * change on the on-prem side where the export writes back and brings the
 * records in line. A remote step never fails the host's operation. */
#include "namespace.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include "fsal/cache/capi_ns.h"
#include "registry.h"

int zylfs_object_path(struct zylfs_fsal_export *exp,
		      struct fsal_obj_handle *sub, char *out, size_t len)
{
	int e;

	if (!exp->cached)
		return 0;
	e = zylfs_local_path(exp, sub, out, len);
	if (e == ENAMETOOLONG)
		return -ENAMETOOLONG;
	if (e != 0) {
		LogDebug(COMPONENT_FSAL,
			 "ZYLFS: object without a known place (%s)",
			 strerror(e));
		return 0;
	}
	return 1;
}

fsal_status_t zylfs_unplaced_refusal(const char *what)
{
	LogInfo(COMPONENT_FSAL,
		"ZYLFS: %s through an object without a known place refused",
		what);
	return fsalstat(ERR_FSAL_STALE, ESTALE);
}

fsal_status_t zylfs_confine(struct zylfs_fsal_export *exp,
			    struct fsal_obj_handle *sub, const char *name,
			    int refusal)
{
	char path[PATH_MAX];
	int have = zylfs_object_path(exp, sub, path, sizeof(path));

	if (have < 0)
		return zylfs_cache_status(have);
	if (have == 0 && exp->cached)
		return zylfs_unplaced_refusal("a change");
	if (have > 0 && !zylfs_within_export(exp->cache, path, name))
		return fsalstat(posix2fsal_error(refusal), refusal);
	return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

fsal_status_t zylfs_admit_new(struct zylfs_fsal_export *exp,
			      struct fsal_obj_handle *dsub, const char *name,
			      bool is_dir, int outside)
{
	char path[PATH_MAX];
	int have = zylfs_object_path(exp, dsub, path, sizeof(path));
	int r;

	if (have < 0)
		return zylfs_cache_status(have);
	if (have == 0 && exp->cached)
		return zylfs_unplaced_refusal("a new entry");
	if (have == 0)
		return fsalstat(ERR_FSAL_NO_ERROR, 0);
	if (!zylfs_within_export(exp->cache, path, name))
		return fsalstat(posix2fsal_error(outside), outside);
	r = zylfs_new_name_refusal(exp->cache, path, name, is_dir);
	if (r != 0)
		return zylfs_cache_status(r);
	return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

/* The local path of a directory for a step after the VFS layer succeeded:
 * true when there is one. A path too long is logged; the step is skipped. */
static bool after_path(struct zylfs_fsal_export *exp,
		       struct fsal_obj_handle *sub, char *out, size_t len)
{
	int have = zylfs_object_path(exp, sub, out, len);

	if (have < 0)
		LogCrit(COMPONENT_FSAL,
			"ZYLFS: path too long, cache step skipped");
	return have > 0;
}

static void sub_key(struct zylfs_fsal_export *exp, struct fsal_obj_handle *sub,
		    struct gsh_buffdesc *key)
{
	ZYLFS_SUB_CALL(exp, sub->obj_ops->handle_to_key(sub, key));
}

/* What follows a creating step of the VFS layer: the new object's place is
 * recorded, the cache layer repeats the creation, and the handle is wrapped. */
enum made_kind { MADE_DIR, MADE_NODE, MADE_SYMLINK };

static fsal_status_t after_made(struct zylfs_fsal_export *exp,
				struct fsal_obj_handle *psub, const char *name,
				enum made_kind kind, struct fsal_obj_handle *sub,
				fsal_status_t st,
				struct fsal_obj_handle **new_obj)
{
	char dir[PATH_MAX];

	if (!FSAL_IS_ERROR(st) && sub != NULL) {
		zylfs_record_place(exp, psub, sub, name);
		if (after_path(exp, psub, dir, sizeof(dir))) {
			if (kind == MADE_DIR)
				zylfs_after_mkdir(exp->cache, dir, name);
			else if (kind == MADE_NODE)
				zylfs_after_mknode(exp->cache, dir, name);
			else
				zylfs_after_link_made(exp->cache, dir, name, 0);
		}
	}
	return zylfs_wrap_handle(exp, sub, new_obj, st);
}

fsal_status_t zylfs_mkdir(struct fsal_obj_handle *dir_hdl, const char *name,
			  struct fsal_attrlist *attrs_in,
			  struct fsal_obj_handle **new_obj,
			  struct fsal_attrlist *attrs_out)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *psub = zylfs_hdl(dir_hdl)->sub_handle;
	struct fsal_obj_handle *sub = NULL;
	fsal_status_t st;

	*new_obj = NULL;
	st = zylfs_admit_new(exp, psub, name, true, EACCES);
	if (FSAL_IS_ERROR(st))
		return st;
	ZYLFS_SUB_CALL(exp, st = psub->obj_ops->mkdir(psub, name, attrs_in,
						      &sub, attrs_out));
	return after_made(exp, psub, name, MADE_DIR, sub, st, new_obj);
}

fsal_status_t zylfs_mknode(struct fsal_obj_handle *dir_hdl, const char *name,
			   object_file_type_t nodetype,
			   struct fsal_attrlist *attrs_in,
			   struct fsal_obj_handle **new_obj,
			   struct fsal_attrlist *attrs_out)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *psub = zylfs_hdl(dir_hdl)->sub_handle;
	struct fsal_obj_handle *sub = NULL;
	fsal_status_t st;

	*new_obj = NULL;
	st = zylfs_admit_new(exp, psub, name, true, EACCES);
	if (FSAL_IS_ERROR(st))
		return st;
	ZYLFS_SUB_CALL(exp, st = psub->obj_ops->mknode(psub, name, nodetype,
						       attrs_in, &sub,
						       attrs_out));
	return after_made(exp, psub, name, MADE_NODE, sub, st, new_obj);
}

fsal_status_t zylfs_symlink(struct fsal_obj_handle *dir_hdl, const char *name,
			    const char *link_path,
			    struct fsal_attrlist *attrs_in,
			    struct fsal_obj_handle **new_obj,
			    struct fsal_attrlist *attrs_out)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *psub = zylfs_hdl(dir_hdl)->sub_handle;
	struct fsal_obj_handle *sub = NULL;
	fsal_status_t st;

	*new_obj = NULL;
	st = zylfs_admit_new(exp, psub, name, false, EACCES);
	if (FSAL_IS_ERROR(st))
		return st;
	ZYLFS_SUB_CALL(exp, st = psub->obj_ops->symlink(psub, name, link_path,
							attrs_in, &sub,
							attrs_out));
	return after_made(exp, psub, name, MADE_SYMLINK, sub, st, new_obj);
}

fsal_status_t zylfs_link(struct fsal_obj_handle *obj_hdl,
			 struct fsal_obj_handle *destdir_hdl, const char *name)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	struct fsal_obj_handle *dsub = zylfs_hdl(destdir_hdl)->sub_handle;
	char dir[PATH_MAX];
	fsal_status_t st;

	/* Both names of a hard link lie inside the served directory. */
	st = zylfs_confine(exp, sub, NULL, EXDEV);
	if (!FSAL_IS_ERROR(st))
		st = zylfs_admit_new(exp, dsub, name, false, EXDEV);
	if (FSAL_IS_ERROR(st))
		return st;
	ZYLFS_SUB_CALL(exp, st = sub->obj_ops->link(sub, dsub, name));
	if (!FSAL_IS_ERROR(st) && after_path(exp, dsub, dir, sizeof(dir)))
		zylfs_after_link_made(exp->cache, dir, name, 1);
	return st;
}

fsal_status_t zylfs_rename(struct fsal_obj_handle *obj_hdl,
			   struct fsal_obj_handle *olddir_hdl,
			   const char *old_name,
			   struct fsal_obj_handle *newdir_hdl,
			   const char *new_name)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	struct fsal_obj_handle *osub = zylfs_hdl(olddir_hdl)->sub_handle;
	struct fsal_obj_handle *nsub = zylfs_hdl(newdir_hdl)->sub_handle;
	char odir[PATH_MAX], ndir[PATH_MAX];
	int have_old, have_new;
	fsal_status_t st;

	/* The content moves with the entry: it is fetched first. */
	have_old = zylfs_object_path(exp, osub, odir, sizeof(odir));
	have_new = zylfs_object_path(exp, nsub, ndir, sizeof(ndir));
	if (have_old < 0 || have_new < 0)
		return zylfs_cache_status(-ENAMETOOLONG);
	if (exp->cached && (have_old == 0 || have_new == 0))
		return zylfs_unplaced_refusal("a rename");
	/* Neither end may lie outside the served directory (nor be that
	 * directory itself). */
	if ((have_old > 0 && !zylfs_within_export(exp->cache, odir, old_name)) ||
	    (have_new > 0 && !zylfs_within_export(exp->cache, ndir, new_name)))
		return fsalstat(posix2fsal_error(EXDEV), EXDEV);
	/* A name the cache cannot hold is refused for the new one. */
	if (have_new > 0) {
		int r = zylfs_new_name_refusal(exp->cache, ndir, new_name,
					       obj_hdl->type == DIRECTORY);

		if (r != 0)
			return zylfs_cache_status(r);
	}
	if (have_old > 0) {
		int r = zylfs_before_rename(exp->cache, odir, old_name,
					    have_new > 0 ? ndir : NULL,
					    new_name);

		if (r != 0)
			return zylfs_cache_status(r);
	}
	ZYLFS_SUB_CALL(exp, st = osub->obj_ops->rename(sub, osub, old_name,
						       nsub, new_name));
	if (FSAL_IS_ERROR(st))
		return st;
	zylfs_record_place(exp, nsub, sub, new_name);
	if (have_old > 0 && have_new > 0)
		zylfs_after_rename(exp->cache, odir, old_name, ndir, new_name);
	return st;
}

fsal_status_t zylfs_unlink(struct fsal_obj_handle *dir_hdl,
			   struct fsal_obj_handle *obj_hdl, const char *name)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *dsub = zylfs_hdl(dir_hdl)->sub_handle;
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	struct gsh_buffdesc dkey, key;
	char dir[PATH_MAX];
	fsal_status_t st;

	st = zylfs_confine(exp, dsub, name, EACCES);
	if (FSAL_IS_ERROR(st))
		return st;
	ZYLFS_SUB_CALL(exp, st = dsub->obj_ops->unlink(dsub, sub, name));
	if (FSAL_IS_ERROR(st))
		return st;
	sub_key(exp, dsub, &dkey);
	sub_key(exp, sub, &key);
	zylfs_place_unlink(exp, key.addr, key.len, dkey.addr, dkey.len, name);
	if (after_path(exp, dsub, dir, sizeof(dir)))
		zylfs_after_unlink(exp->cache, dir, name);
	return st;
}

fsal_status_t zylfs_setattr2(struct fsal_obj_handle *obj_hdl, bool bypass,
			     struct state_t *state,
			     struct fsal_attrlist *attrs)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	char path[PATH_MAX];
	uint32_t mode = 0;
	fsal_status_t st;
	int have = zylfs_object_path(exp, sub, path, sizeof(path));

	if (have < 0)
		return zylfs_cache_status(have);
	if (have == 0 && exp->cached)
		return zylfs_unplaced_refusal("an attribute change");
	if (have > 0 && !zylfs_within_export(exp->cache, path, NULL))
		return fsalstat(posix2fsal_error(EACCES), EACCES);
	/* A size change acts on the content, never on a placeholder. */
	if (have > 0) {
		int r = zylfs_before_setattr(exp->cache, path);

		if (r != 0)
			return zylfs_cache_status(r);
	}
	ZYLFS_SUB_CALL(exp, st = sub->obj_ops->setattr2(sub, bypass, state,
							attrs));
	if (FSAL_IS_ERROR(st))
		return st;
	/* A size change carried by an open state changes the content: that
	 * open's close writes the file back. */
	if (state != NULL && FSAL_TEST_MASK(attrs->valid_mask, ATTR_SIZE)) {
		struct zylfs_state_info info;

		(void)zylfs_state_changed_by(state, &info);
	}
	if (have == 0)
		return st;
	if (FSAL_TEST_MASK(attrs->valid_mask, ATTR_MODE))
		mode = fsal2unix_mode(attrs->mode &
				      ~exp->export.exp_ops.fs_umask(
					      &exp->export));
	zylfs_after_setattr(exp->cache, path, attrs->valid_mask,
			    attrs->filesize, mode,
			    obj_hdl->type == SYMBOLIC_LINK, state != NULL);
	return st;
}
