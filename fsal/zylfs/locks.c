/* Record locks under lock sync: the cache layer decides whether a request
 * goes to the on-prem side; otherwise the VFS layer takes it locally. */
#include "locks.h"

#include <limits.h>
#include <string.h>

#include "fsal/cache/capi_ns.h"
#include "namespace.h"
#include "sal_data.h"

/* The cache layer reads the host's lock operations and types by value. */
_Static_assert(FSAL_OP_LOCKT == 0 && FSAL_OP_LOCK == 1 &&
	       FSAL_OP_LOCKB == 2 && FSAL_OP_UNLOCK == 3 &&
	       FSAL_OP_CANCEL == 4, "host lock operations");
_Static_assert(FSAL_LOCK_R == 0 && FSAL_LOCK_W == 1 && FSAL_NO_LOCK == 2,
	       "host lock types");

static void sub_key(struct zylfs_fsal_export *exp, struct fsal_obj_handle *sub,
		    struct gsh_buffdesc *key)
{
	ZYLFS_SUB_CALL(exp, sub->obj_ops->handle_to_key(sub, key));
}

fsal_status_t zylfs_lock_op2(struct fsal_obj_handle *obj_hdl,
			     struct state_t *state, void *p_owner,
			     fsal_lock_op_t lock_op,
			     fsal_lock_param_t *req_lock,
			     fsal_lock_param_t *conflicting_lock)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	char path[PATH_MAX];
	fsal_status_t st;
	int have = zylfs_object_path(exp, sub, path, sizeof(path));

	if (have < 0)
		return zylfs_cache_status(have);
	if (have > 0 && obj_hdl->type == REGULAR_FILE) {
		struct zylfs_lock_range req = {
			.type = (int)req_lock->lock_type,
			.start = req_lock->lock_start,
			.length = req_lock->lock_length,
		};
		struct zylfs_lock_range conflict = { .type = FSAL_NO_LOCK };
		const void *open_key = NULL;
		struct gsh_buffdesc key;
		int code = 0;
		int r;

		if (conflicting_lock != NULL) {
			conflict.type = (int)conflicting_lock->lock_type;
			conflict.start = conflicting_lock->lock_start;
			conflict.length = conflicting_lock->lock_length;
		}
		if (state != NULL && state->state_type == STATE_TYPE_LOCK)
			open_key = state->state_data.lock.openstate_key;
		sub_key(exp, sub, &key);
		r = zylfs_lock_op(exp->cache, path, key.addr, key.len, state,
				  open_key, open_key ? OTHERSIZE : 0, (int)lock_op,
				  &req, conflicting_lock ? &conflict : NULL,
				  &code);
		if (r != 0) {
			if (conflicting_lock != NULL) {
				conflicting_lock->lock_type = (fsal_lock_t)conflict.type;
				conflicting_lock->lock_start = conflict.start;
				conflicting_lock->lock_length = conflict.length;
			}
			if (r == 2)
				return fsalstat((fsal_errors_t)code, 0);
			if (code == 0)
				return fsalstat(ERR_FSAL_NO_ERROR, 0);
			return fsalstat(posix2fsal_error(code), code);
		}
	}
	ZYLFS_SUB_CALL(exp, st = sub->obj_ops->lock_op2(sub, state, p_owner,
							lock_op, req_lock,
							conflicting_lock));
	return st;
}

void zylfs_locks_close2(struct fsal_obj_handle *obj_hdl, struct state_t *state)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	struct gsh_buffdesc key;

	if (state == NULL || !exp->cached || obj_hdl->type != REGULAR_FILE)
		return;
	sub_key(exp, sub, &key);
	zylfs_lock_state_closed(exp->cache, key.addr, key.len, state,
				state->stateid_other, OTHERSIZE);
}
