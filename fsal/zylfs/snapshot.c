/* The host's side of snapshots: every export of the module is entered in
 * the cache layer's snapshot registry under its host id, and the cache
 * layer drops what the host's metadata cache holds for the entries that a
 * snapshot refreshed. Snapshot requests run on a task of the client part,
 * which has no request context: the hook makes one of its own around a
 * referenced export. */
#include "zylfs_int.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include "export_mgr.h"
#include "fsal_up.h"
#include "fsal/cache/snapshot_capi.h"
#include "zylfs_snapshot.h"

/* The largest handle key of the VFS layer this module copies. */
#define ZYLFS_KEY_MAX 128

/* Finds the VFS object of an entry below the data root, walking from the
 * data root name by name, and copies its handle key; 0 or an errno. Runs
 * with op_ctx's export switched to the VFS export. */
static int entry_key(struct zylfs_fsal_export *exp, const char *entry,
		     char *key, size_t *key_len)
{
	struct fsal_export *sub_exp = exp->export.sub_export;
	struct fsal_obj_handle *cur = NULL, *next = NULL;
	struct gsh_buffdesc desc;
	char name[NAME_MAX + 1];
	const char *p = entry;
	fsal_status_t st;

	st = sub_exp->exp_ops.lookup_path(sub_exp,
					  zylfs_export_data_root(exp->cache),
					  &cur, NULL);
	if (FSAL_IS_ERROR(st))
		return st.minor ? (int)st.minor : ENOENT;
	while (*p != 0) {
		size_t n;

		while (*p == '/')
			++p;
		n = strcspn(p, "/");
		if (n == 0)
			break;
		if (n > NAME_MAX) {
			cur->obj_ops->release(cur);
			return ENAMETOOLONG;
		}
		memcpy(name, p, n);
		name[n] = 0;
		p += n;
		next = NULL;
		st = cur->obj_ops->lookup(cur, name, &next, NULL);
		cur->obj_ops->release(cur);
		if (FSAL_IS_ERROR(st) || next == NULL)
			return st.minor ? (int)st.minor : ENOENT;
		cur = next;
	}
	cur->obj_ops->handle_to_key(cur, &desc);
	if (desc.len > ZYLFS_KEY_MAX) {
		cur->obj_ops->release(cur);
		return EOVERFLOW;
	}
	memcpy(key, desc.addr, desc.len);
	*key_len = desc.len;
	cur->obj_ops->release(cur);
	return 0;
}

static void invalidate_entry(void *host, int64_t id, const char *entry)
{
	struct zylfs_fsal_export *exp = host;
	const struct fsal_up_vector *up = exp->export.up_ops;
	struct req_op_context ctx;
	struct gsh_export *gsh;
	struct fsal_export *saved;
	struct gsh_buffdesc key;
	char buf[ZYLFS_KEY_MAX];
	size_t len = 0;
	int e;

	if (up == NULL || up->invalidate == NULL || id < 0 || id > UINT16_MAX)
		return;
	/* A referenced export keeps the module's export alive; one being
	 * removed is not found. The request context takes the reference
	 * over and gives it back at its release. */
	gsh = get_gsh_export((uint16_t)id);
	if (gsh == NULL)
		return;
	init_op_context(&ctx, gsh, gsh->fsal_export, NULL, 0, 0,
			UNKNOWN_REQUEST);
	saved = op_ctx->fsal_export;
	op_ctx->fsal_export = exp->export.sub_export;
	e = entry_key(exp, entry, buf, &len);
	op_ctx->fsal_export = saved;
	if (e == 0) {
		fsal_status_t st;

		key.addr = buf;
		key.len = len;
		st = up->invalidate(up, &key, FSAL_UP_INVALIDATE_CACHE);
		if (FSAL_IS_ERROR(st) && st.major != ERR_FSAL_NOENT)
			LogDebug(COMPONENT_FSAL,
				 "ZYLFS: invalidate of %s: %s", entry,
				 msg_fsal_err(st.major));
	} else if (e != ENOENT) {
		LogDebug(COMPONENT_FSAL, "ZYLFS: no handle for %s (%s)", entry,
			 strerror(e));
	}
	release_op_context();
}

void zylfs_snapshot_attach(struct zylfs_fsal_export *exp)
{
	zylfs_snapshot_register(exp->export.export_id, exp->cache,
				invalidate_entry, exp);
}

void zylfs_snapshot_detach(struct zylfs_fsal_export *exp)
{
	zylfs_snapshot_unregister(exp->cache);
}

/* The dump of one entry of the calling thread's export on standard output
 * (a debugging entry point; nothing in the module calls it). */
void show_cache(const char *path)
{
	int64_t id = -1;

	if (op_ctx != NULL && op_ctx->ctx_export != NULL)
		id = op_ctx->ctx_export->export_id;
	zylfs_show_cache_id(id, path);
}
