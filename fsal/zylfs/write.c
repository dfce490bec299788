/* The write path of the object operations: what follows a successful open,
 * the writes (forwarded into a write stream from inside their completion,
 * or marking the file dirty when no open of this module preceded them),
 * commit, and the two closes that write a file back. The cache layer
 * decides and does the work (fsal/cache/writeback.h); here the host's
 * objects become local paths and open states.
 *
 * Threads: host worker threads; a write's completion may run on the VFS
 * layer's own thread. A close that writes back holds its worker thread for
 * up to the retry budget, except while the on-prem side did not answer the
 * last upload (then the file goes to the journal at once). */
#include "zylfs_int.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include "locks.h"
#include "registry.h"

/* The local path of an object (below the data root), or of `name` inside
 * it; false when the export has no cache, the object's place is not known
 * or the path does not fit. */
static bool object_path(struct zylfs_fsal_export *exp,
			struct fsal_obj_handle *sub, const char *name,
			char *out, size_t len)
{
	size_t n;

	if (!exp->cached || zylfs_local_path(exp, sub, out, len) != 0)
		return false;
	if (name == NULL)
		return true;
	n = strlen(out);
	if (n + 1 + strlen(name) + 1 > len)
		return false;
	out[n] = '/';
	strcpy(out + n + 1, name);
	return true;
}

void zylfs_after_open2(struct zylfs_fsal_export *exp,
		       struct fsal_obj_handle *obj_hdl, struct state_t *state,
		       fsal_openflags_t openflags,
		       enum fsal_create_mode createmode, const char *name)
{
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	struct zylfs_state_info info;
	char path[PATH_MAX];
	int64_t stream = 0;

	/* An open that truncates or may create changes the content by
	 * itself; any other open for writing only through its writes or a
	 * size change. */
	if (state != NULL && ((openflags & FSAL_O_TRUNC) != 0 ||
			      createmode != FSAL_NO_CREATE))
		(void)zylfs_state_changed_by(state, &info);
	if (!object_path(exp, sub, name, path, sizeof(path)))
		return;
	(void)zylfs_after_open(exp->cache, path, openflags,
			       createmode == FSAL_NO_CREATE, state != NULL,
			       &stream);
	if (stream > 0 && state != NULL)
		zylfs_state_set_stream(state, (uint64_t)stream);
}

/* An open's access changed in place (an upgrade or a downgrade of the
 * same open): one that now writes is recorded as an open for writing, one
 * that no longer writes ends its writing as a close would. */
void zylfs_after_reopen2(struct zylfs_fsal_export *exp,
			 struct fsal_obj_handle *obj_hdl, struct state_t *state,
			 const struct zylfs_state_info *before,
			 fsal_openflags_t openflags)
{
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	const fsal_openflags_t writing = FSAL_O_WRITE | FSAL_O_TRUNC;
	bool was = (before->open_flags & writing) != 0;
	bool is = (openflags & writing) != 0;
	char path[PATH_MAX];

	if (!was && is) {
		zylfs_after_open2(exp, obj_hdl, state, openflags,
				  FSAL_NO_CREATE, NULL);
	} else if (was && !is) {
		zylfs_state_set_stream(state, 0);
		if (object_path(exp, sub, NULL, path, sizeof(path)))
			(void)zylfs_close_write(exp->cache, path,
						(int64_t)before->stream,
						before->changed != 0);
	}
}

/* The open of a write's state: the state itself when it is an open, the
 * open it belongs to when it is a lock state. That open now has changed
 * the file: its close writes it back. */
static bool write_open(struct state_t *state, struct zylfs_state_info *info)
{
	return state != NULL && zylfs_state_changed_by(state, info) == 0 &&
	       (info->open_flags & FSAL_O_WRITE) != 0;
}

struct write_done_arg {
	struct fsal_obj_handle *obj_hdl;
	struct zylfs_fsal_export *exp;
	fsal_async_cb cb;
	void *cb_arg;
	int64_t stream;
};

/* The VFS layer's completion of a write: the written bytes go into the
 * write stream before the host hears of the write. */
static void write_done(struct fsal_obj_handle *sub, fsal_status_t ret,
		       void *obj_data, void *caller_data)
{
	struct write_done_arg *arg = caller_data;
	struct fsal_io_arg *io = obj_data;
	struct fsal_export *saved = op_ctx->fsal_export;
	char path[PATH_MAX];

	op_ctx->fsal_export = &arg->exp->export;
	if (!FSAL_IS_ERROR(ret) && arg->stream > 0)
		zylfs_stream_write(arg->exp->cache, arg->stream, io->iov,
				   io->iov_count, io->io_amount, io->offset);
	/* A write acknowledged as stable must outlive a crash as a commit's
	 * does: no commit may follow it. */
	if (!FSAL_IS_ERROR(ret) && io->fsal_stable &&
	    arg->obj_hdl->type == REGULAR_FILE &&
	    object_path(arg->exp, sub, NULL, path, sizeof(path)) &&
	    zylfs_stable_write(arg->exp->cache, path) != 0)
		ret = fsalstat(ERR_FSAL_IO, EIO);
	arg->cb(arg->obj_hdl, ret, obj_data, arg->cb_arg);
	op_ctx->fsal_export = saved;
	gsh_free(arg);
}

void zylfs_write2(struct zylfs_fsal_export *exp,
		  struct fsal_obj_handle *obj_hdl, bool bypass,
		  fsal_async_cb done_cb, struct fsal_io_arg *write_arg,
		  void *caller_arg)
{
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	struct write_done_arg *arg = gsh_malloc(sizeof(*arg));
	struct zylfs_state_info info;
	char path[PATH_MAX];

	arg->obj_hdl = obj_hdl;
	arg->exp = exp;
	arg->cb = done_cb;
	arg->cb_arg = caller_arg;
	arg->stream = 0;
	if (write_open(write_arg->state, &info)) {
		/* Written back or streamed at the close of that open. */
		arg->stream = (int64_t)info.stream;
	} else if (obj_hdl->type == REGULAR_FILE &&
		   object_path(exp, sub, NULL, path, sizeof(path))) {
		/* Before the write: a write that fails costs one upload more,
		 * one that succeeds is never missed. */
		zylfs_mark_dirty(exp->cache, path);
	}
	ZYLFS_SUB_CALL(exp, sub->obj_ops->write2(sub, bypass, write_done,
						 write_arg, arg));
}

/* The cache steps of a commit or of the host's close of its shared
 * descriptor: a file written without an open goes back now. */
static void write_back_dirty(struct zylfs_fsal_export *exp,
			     struct fsal_obj_handle *obj_hdl)
{
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	char path[PATH_MAX];

	if (obj_hdl->type == REGULAR_FILE &&
	    object_path(exp, sub, NULL, path, sizeof(path)))
		(void)zylfs_writeback_dirty(exp->cache, path);
}

fsal_status_t zylfs_commit2(struct fsal_obj_handle *obj_hdl, off_t offset,
			    size_t len)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	fsal_status_t st;

	char path[PATH_MAX];

	ZYLFS_SUB_CALL(exp, st = sub->obj_ops->commit2(sub, offset, len));
	/* What the commit acknowledges must outlive a crash: a file written
	 * without an open goes back now, one still open for writing goes to
	 * the journal until its close writes it back. */
	if (!FSAL_IS_ERROR(st) && obj_hdl->type == REGULAR_FILE &&
	    object_path(exp, sub, NULL, path, sizeof(path)) &&
	    zylfs_commit_write(exp->cache, path) != 0)
		st = fsalstat(ERR_FSAL_IO, EIO);
	return st;
}

fsal_status_t zylfs_close(struct fsal_obj_handle *obj_hdl)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	fsal_status_t st;

	ZYLFS_SUB_CALL(exp, st = sub->obj_ops->close(sub));
	/* Also when the shared descriptor was not open: a dirty file that
	 * nothing else writes back goes now. */
	write_back_dirty(exp, obj_hdl);
	return st;
}

fsal_status_t zylfs_close2(struct fsal_obj_handle *obj_hdl,
			   struct state_t *state)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	struct zylfs_state_info info = { 0 };
	bool writing = false;
	char path[PATH_MAX];
	fsal_status_t st;

	/* Record locks that the on-prem side holds for this state are
	 * released first, before the VFS layer closes the file. */
	zylfs_locks_close2(obj_hdl, state);

	/* Decided before the close: an open for writing or truncation. It
	 * uploads the file only when it changed the content (an open for
	 * writing around a change of mode or times does not). */
	if (state != NULL && zylfs_state_get(state, &info) == 0)
		writing = (info.open_flags & (FSAL_O_WRITE | FSAL_O_TRUNC))
			  != 0;
	ZYLFS_SUB_CALL(exp, st = sub->obj_ops->close2(sub, state));
	if (state != NULL) {
		zylfs_state_set_open(state, 0);
		zylfs_state_set_stream(state, 0);
	}
	/* Whatever the close's outcome: the changes are in the data file. */
	if (writing && object_path(exp, sub, NULL, path, sizeof(path)))
		(void)zylfs_close_write(exp->cache, path, (int64_t)info.stream,
					info.changed != 0);
	return st;
}
