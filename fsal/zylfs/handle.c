/* The object operations table: the host's defaults, then the operations
 * that must reach the VFS object underneath (passed through with the
 * request context switched to the VFS export), then the module's own
 * steps around them: every object's place in the tree as (parent key,
 * name), and the open flags of every open state. */
#include "zylfs_int.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include "locks.h"
#include "namespace.h"
#include "registry.h"

/* The cache layer reads the host's open flags by these values. */
_Static_assert(FSAL_O_READ == 0x1 && FSAL_O_WRITE == 0x2 &&
	       FSAL_O_TRUNC == 0x40, "host open flags");

static void sub_key(struct zylfs_fsal_export *exp, struct fsal_obj_handle *sub,
		    struct gsh_buffdesc *key);

static struct zylfs_handle *alloc_handle(struct zylfs_fsal_export *exp,
					 struct fsal_obj_handle *sub)
{
	struct zylfs_handle *h = gsh_calloc(1, sizeof(*h));
	struct gsh_buffdesc key;

	/* The object's place stays known while this handle object lives. */
	sub_key(exp, sub, &key);
	zylfs_place_hold(exp, key.addr, key.len);
	h->exp = exp;

	fsal_obj_handle_init(&h->obj_handle, &exp->export, sub->type);
	h->obj_handle.obj_ops = &ZYLFS.handle_ops;
	h->sub_handle = sub;
	h->obj_handle.type = sub->type;
	h->obj_handle.fsid = sub->fsid;
	h->obj_handle.fileid = sub->fileid;
	h->obj_handle.fs = sub->fs;
	h->obj_handle.state_hdl = sub->state_hdl;
	return h;
}

fsal_status_t zylfs_wrap_handle(struct zylfs_fsal_export *exp,
				struct fsal_obj_handle *sub_handle,
				struct fsal_obj_handle **out,
				fsal_status_t sub_status)
{
	if (!FSAL_IS_ERROR(sub_status) && sub_handle != NULL)
		*out = &alloc_handle(exp, sub_handle)->obj_handle;
	return sub_status;
}

static void sub_key(struct zylfs_fsal_export *exp, struct fsal_obj_handle *sub,
		    struct gsh_buffdesc *key)
{
	ZYLFS_SUB_CALL(exp, sub->obj_ops->handle_to_key(sub, key));
}

void zylfs_record_place(struct zylfs_fsal_export *exp,
			struct fsal_obj_handle *parent_sub,
			struct fsal_obj_handle *child_sub, const char *name)
{
	struct gsh_buffdesc pkey, ckey;

	if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
		return;
	sub_key(exp, parent_sub, &pkey);
	sub_key(exp, child_sub, &ckey);
	zylfs_place_set(exp, ckey.addr, ckey.len, pkey.addr, pkey.len, name);
}

int zylfs_local_path(struct zylfs_fsal_export *exp, struct fsal_obj_handle *sub,
		     char *out, size_t out_len)
{
	const char *root = zylfs_export_data_root(exp->cache);
	size_t n = strlen(root);
	struct gsh_buffdesc key;
	int e;

	if (n + 2 > out_len)
		return ENAMETOOLONG;
	memcpy(out, root, n);
	sub_key(exp, sub, &key);
	e = zylfs_place_path(exp, key.addr, key.len, out + n, out_len - n);
	if (e == 0 && strcmp(out + n, "/") == 0)
		out[n] = 0;	/* the root is the data root itself */
	return e;
}

/* Whether a cache step's result fails the host's operation. */
static bool cache_failure(int r)
{
	return r == -EIO || r == -10006 || r == -ENAMETOOLONG;
}

/* Per-file information lines, behind the module's Log_Files switch. */
#define LogFile(fmt, args...)                                   \
	do {                                                    \
		if (zylfs_log_files())                          \
			LogInfo(COMPONENT_FSAL, fmt, ## args);  \
	} while (0)

/* ---- pass-through operations ---- */

static void release(struct fsal_obj_handle *obj_hdl)
{
	struct zylfs_handle *h = zylfs_hdl(obj_hdl);
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct gsh_buffdesc key;

	sub_key(exp, h->sub_handle, &key);
	zylfs_place_release(h->exp, key.addr, key.len);
	ZYLFS_SUB_CALL(exp, h->sub_handle->obj_ops->release(h->sub_handle));
	fsal_obj_handle_fini(&h->obj_handle);
	gsh_free(h);
}

static fsal_status_t merge(struct fsal_obj_handle *orig_hdl,
			   struct fsal_obj_handle *dupe_hdl)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *orig = zylfs_hdl(orig_hdl)->sub_handle;
	fsal_status_t st;

	ZYLFS_SUB_CALL(exp, st = orig->obj_ops->merge(
				    orig, zylfs_hdl(dupe_hdl)->sub_handle));
	return st;
}

static fsal_cookie_t compute_readdir_cookie(struct fsal_obj_handle *parent,
					    const char *name)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(parent)->sub_handle;
	fsal_cookie_t c;

	ZYLFS_SUB_CALL(exp, c = sub->obj_ops->compute_readdir_cookie(sub,
								      name));
	return c;
}

static int dirent_cmp(struct fsal_obj_handle *parent, const char *name1,
		      fsal_cookie_t cookie1, const char *name2,
		      fsal_cookie_t cookie2)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(parent)->sub_handle;
	int r;

	ZYLFS_SUB_CALL(exp, r = sub->obj_ops->dirent_cmp(sub, name1, cookie1,
							  name2, cookie2));
	return r;
}

static fsal_status_t readlink_(struct fsal_obj_handle *obj_hdl,
			       struct gsh_buffdesc *link_content,
			       bool refresh)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	fsal_status_t st;

	ZYLFS_SUB_CALL(exp, st = sub->obj_ops->readlink(sub, link_content,
							refresh));
	return st;
}

static fsal_status_t getattrs(struct fsal_obj_handle *obj_hdl,
			      struct fsal_attrlist *attrs)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	char path[PATH_MAX];
	fsal_status_t st;

	int have = zylfs_object_path(exp, sub, path, sizeof(path));

	if (have < 0)
		return zylfs_cache_status(have);
	if (have) {
		/* Only a failed transfer or a spent budget fail it; a record
		 * lock not granted lets the local file answer. */
		int r = zylfs_getattr_check(exp->cache, path);

		if (r == -EIO || r == -10006)
			return zylfs_cache_status(r);
	}
	ZYLFS_SUB_CALL(exp, st = sub->obj_ops->getattrs(sub, attrs));
	return st;
}

static fsal_status_t wait_fetched(struct zylfs_fsal_export *exp,
				   struct fsal_obj_handle *obj_hdl,
				   uint64_t end);

static fsal_status_t fallocate_(struct fsal_obj_handle *obj_hdl,
				struct state_t *state, uint64_t offset,
				uint64_t length, bool allocate)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	/* It changes the content: after the whole fetch. */
	fsal_status_t st = wait_fetched(exp, obj_hdl, UINT64_MAX);

	if (FSAL_IS_ERROR(st))
		return st;
	ZYLFS_SUB_CALL(exp, st = sub->obj_ops->fallocate(sub, state, offset,
							 length, allocate));
	return st;
}

static fsal_status_t handle_to_wire(const struct fsal_obj_handle *obj_hdl,
				    fsal_digesttype_t output_type,
				    struct gsh_buffdesc *fh_desc)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	fsal_status_t st;

	ZYLFS_SUB_CALL(exp, st = sub->obj_ops->handle_to_wire(sub, output_type,
							      fh_desc));
	return st;
}

static void handle_to_key(struct fsal_obj_handle *obj_hdl,
			  struct gsh_buffdesc *fh_desc)
{
	sub_key(ZYLFS_CUR_EXP(), zylfs_hdl(obj_hdl)->sub_handle, fh_desc);
}

static bool check_verifier(struct fsal_obj_handle *obj_hdl,
			   fsal_verifier_t verifier)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	bool r;

	ZYLFS_SUB_CALL(exp, r = sub->obj_ops->check_verifier(sub, verifier));
	return r;
}

static fsal_openflags_t status2(struct fsal_obj_handle *obj_hdl,
				struct state_t *state)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	fsal_openflags_t r;

	ZYLFS_SUB_CALL(exp, r = sub->obj_ops->status2(sub, state));
	return r;
}

static fsal_status_t reopen2(struct fsal_obj_handle *obj_hdl,
			     struct state_t *state,
			     fsal_openflags_t openflags)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	struct zylfs_state_info before = { 0 };
	fsal_status_t st;

	if (state != NULL)
		(void)zylfs_state_get(state, &before);
	ZYLFS_SUB_CALL(exp, st = sub->obj_ops->reopen2(sub, state, openflags));
	if (!FSAL_IS_ERROR(st) && state != NULL) {
		zylfs_state_set_open(state, openflags);
		zylfs_after_reopen2(exp, obj_hdl, state, &before, openflags);
	}
	return st;
}

/* The VFS layer may complete I/O from its own thread: the completion runs
 * with the request context pointing at this module's export again. */
struct io_done_arg {
	struct fsal_obj_handle *obj_hdl;
	struct zylfs_fsal_export *exp;
	fsal_async_cb cb;
	void *cb_arg;
};

static void io_done(struct fsal_obj_handle *sub, fsal_status_t ret,
		    void *obj_data, void *caller_data)
{
	struct io_done_arg *arg = caller_data;
	struct fsal_export *saved = op_ctx->fsal_export;

	op_ctx->fsal_export = &arg->exp->export;
	arg->cb(arg->obj_hdl, ret, obj_data, arg->cb_arg);
	op_ctx->fsal_export = saved;
	gsh_free(arg);
}

static struct io_done_arg *wrap_done(struct fsal_obj_handle *obj_hdl,
				     struct zylfs_fsal_export *exp,
				     fsal_async_cb cb, void *cb_arg)
{
	struct io_done_arg *arg = gsh_malloc(sizeof(*arg));

	arg->obj_hdl = obj_hdl;
	arg->exp = exp;
	arg->cb = cb;
	arg->cb_arg = cb_arg;
	return arg;
}

static fsal_status_t fetch_before_io(struct zylfs_fsal_export *exp,
				      struct fsal_obj_handle *obj_hdl,
				      struct state_t *state,
				      fsal_openflags_t openflags);

/* A fetch may go on after the open that started it: an I/O waits until
 * bytes [0, end) of the file are in place (end UINT64_MAX: the whole
 * fetch). A fetch that failed fails it, so a read never returns bytes that
 * were not fetched. Without any fetch under way this costs one load. */
static fsal_status_t wait_fetched(struct zylfs_fsal_export *exp,
				   struct fsal_obj_handle *obj_hdl, uint64_t end)
{
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	char path[PATH_MAX];

	if (!exp->cached || obj_hdl->type != REGULAR_FILE ||
	    !zylfs_fetches_listed())
		return fsalstat(ERR_FSAL_NO_ERROR, 0);
	if (zylfs_object_path(exp, sub, path, sizeof(path)) <= 0)
		return fsalstat(ERR_FSAL_NO_ERROR, 0);
	if (zylfs_fetch_wait(exp->cache, path, end) != 0)
		return fsalstat(ERR_FSAL_IO, EIO);
	return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

static uint64_t io_end(const struct fsal_io_arg *a)
{
	uint64_t n = 0;
	int i;

	for (i = 0; i < a->iov_count; i++)
		n += a->iov[i].iov_len;
	return a->offset > UINT64_MAX - n ? UINT64_MAX : a->offset + n;
}

static void read2(struct fsal_obj_handle *obj_hdl, bool bypass,
		  fsal_async_cb done_cb, struct fsal_io_arg *read_arg,
		  void *caller_arg)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	struct io_done_arg *arg;
	fsal_status_t st = fetch_before_io(exp, obj_hdl, read_arg->state,
					   FSAL_O_READ);

	if (!FSAL_IS_ERROR(st))
		st = wait_fetched(exp, obj_hdl, io_end(read_arg));
	if (FSAL_IS_ERROR(st)) {
		done_cb(obj_hdl, st, read_arg, caller_arg);
		return;
	}
	arg = wrap_done(obj_hdl, exp, done_cb, caller_arg);

	ZYLFS_SUB_CALL(exp, sub->obj_ops->read2(sub, bypass, io_done,
						read_arg, arg));
}

static void write2(struct fsal_obj_handle *obj_hdl, bool bypass,
		   fsal_async_cb done_cb, struct fsal_io_arg *write_arg,
		   void *caller_arg)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	fsal_status_t st = fetch_before_io(exp, obj_hdl, write_arg->state,
					   FSAL_O_WRITE);

	if (!FSAL_IS_ERROR(st))
		st = wait_fetched(exp, obj_hdl, UINT64_MAX);
	if (FSAL_IS_ERROR(st)) {
		done_cb(obj_hdl, st, write_arg, caller_arg);
		return;
	}
	zylfs_write2(exp, obj_hdl, bypass, done_cb, write_arg, caller_arg);
}

static fsal_status_t seek2(struct fsal_obj_handle *obj_hdl,
			   struct state_t *state, struct io_info *info)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	/* Where data and holes are is known once the whole file is in
	 * place (the part not yet fetched is a hole meanwhile). */
	fsal_status_t st = wait_fetched(exp, obj_hdl, UINT64_MAX);

	if (FSAL_IS_ERROR(st))
		return st;
	ZYLFS_SUB_CALL(exp, st = sub->obj_ops->seek2(sub, state, info));
	return st;
}

static fsal_status_t io_advise2(struct fsal_obj_handle *obj_hdl,
				struct state_t *state,
				struct io_hints *hints)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	fsal_status_t st;

	ZYLFS_SUB_CALL(exp, st = sub->obj_ops->io_advise2(sub, state, hints));
	return st;
}

static fsal_status_t lease_op2(struct fsal_obj_handle *obj_hdl,
			       struct state_t *state, void *owner,
			       fsal_deleg_t deleg)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	fsal_status_t st;

	ZYLFS_SUB_CALL(exp, st = sub->obj_ops->lease_op2(sub, state, owner,
							 deleg));
	return st;
}

static bool is_referral(struct fsal_obj_handle *obj_hdl,
			struct fsal_attrlist *attrs, bool cache_attrs)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	bool r;

	ZYLFS_SUB_CALL(exp, r = sub->obj_ops->is_referral(sub, attrs,
							  cache_attrs));
	return r;
}

/* ---- operations that name objects: they keep the places ---- */

static fsal_status_t lookup(struct fsal_obj_handle *parent, const char *name,
			    struct fsal_obj_handle **handle,
			    struct fsal_attrlist *attrs_out)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *psub = zylfs_hdl(parent)->sub_handle;
	struct fsal_obj_handle *sub = NULL;
	char path[PATH_MAX];
	fsal_status_t st;

	*handle = NULL;
	if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
		int have = zylfs_object_path(exp, psub, path, sizeof(path));
		int r = have > 0 ? zylfs_lookup(exp->cache, path, name) : have;

		/* Only a failed transfer, a spent budget or a path too long
		 * fail the lookup; other remote failures leave the cache as
		 * it is. */
		if (cache_failure(r))
			return zylfs_cache_status(r);
	}
	ZYLFS_SUB_CALL(exp, st = psub->obj_ops->lookup(psub, name, &sub,
						       attrs_out));
	if (!FSAL_IS_ERROR(st) && sub != NULL)
		zylfs_record_place(exp, psub, sub, name);
	LogFile("ZYLFS: lookup %s: %s", name, msg_fsal_err(st.major));
	return zylfs_wrap_handle(exp, sub, handle, st);
}

struct readdir_state {
	fsal_readdir_cb cb;
	struct zylfs_fsal_export *exp;
	struct fsal_obj_handle *dir_sub;
	void *dir_state;
};

static enum fsal_dir_result readdir_cb(const char *name,
				       struct fsal_obj_handle *sub,
				       struct fsal_attrlist *attrs,
				       void *dir_state, fsal_cookie_t cookie)
{
	struct readdir_state *rs = dir_state;
	struct fsal_obj_handle *obj = NULL;
	enum fsal_dir_result r;

	/* Called inside the VFS layer's readdir, with its export current. */
	op_ctx->fsal_export = &rs->exp->export;
	zylfs_record_place(rs->exp, rs->dir_sub, sub, name);
	zylfs_wrap_handle(rs->exp, sub, &obj, fsalstat(ERR_FSAL_NO_ERROR, 0));
	r = rs->cb(name, obj, attrs, rs->dir_state, cookie);
	op_ctx->fsal_export = rs->exp->export.sub_export;
	return r;
}

static fsal_status_t readdir_(struct fsal_obj_handle *dir_hdl,
			      fsal_cookie_t *whence, void *dir_state,
			      fsal_readdir_cb cb, attrmask_t attrmask,
			      bool *eof)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(dir_hdl)->sub_handle;
	struct readdir_state rs = {
		.cb = cb, .exp = exp, .dir_sub = sub, .dir_state = dir_state
	};
	char path[PATH_MAX];
	fsal_status_t st;

	/* A listing from its start first brings the data directory up to the
	 * on-prem one when its record asks for that; the continuation of a
	 * listing (a cookie) reads on in what the start made. */
	if (whence == NULL || *whence == 0) {
		int have = zylfs_object_path(exp, sub, path, sizeof(path));
		int r = have > 0 ? zylfs_readdir_check(exp->cache, path) : have;

		if (cache_failure(r))
			return zylfs_cache_status(r);
	}

	ZYLFS_SUB_CALL(exp, st = sub->obj_ops->readdir(sub, whence, &rs,
						       readdir_cb, attrmask,
						       eof));
	return st;
}

/* Before an open: the file's content must be in the data tree. An open by
 * name (the object is the directory) looks the name up in the cache first,
 * which records a new remote entry; then the file itself is made local,
 * unless the open truncates it without reading (its content would be
 * dropped anyway). */
static fsal_status_t fetch_before_open(struct zylfs_fsal_export *exp,
				       struct fsal_obj_handle *obj_hdl,
				       fsal_openflags_t openflags,
				       enum fsal_create_mode createmode,
				       const char *name)
{
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	bool create_like = zylfs_open_create_like(openflags);
	char path[PATH_MAX];
	size_t n;
	int r;

	if (!exp->cached)
		return fsalstat(ERR_FSAL_NO_ERROR, 0);
	r = zylfs_object_path(exp, sub, path, sizeof(path));
	if (r < 0)
		return zylfs_cache_status(r);
	if (r == 0) {
		/* A file whose place is unknown may be a placeholder whose
		 * content was never fetched: never serve it as content. An
		 * open by name in a directory whose place is unknown could
		 * open such a file, or create one whose writes would never
		 * go back. */
		if (name != NULL || obj_hdl->type == REGULAR_FILE)
			return zylfs_unplaced_refusal("an open");
		return fsalstat(ERR_FSAL_NO_ERROR, 0);
	}
	if (name != NULL) {
		r = zylfs_lookup(exp->cache, path, name);
		if (cache_failure(r))
			return zylfs_cache_status(r);
		n = strlen(path);
		if (n + 1 + strlen(name) + 1 > sizeof(path))
			return fsalstat(ERR_FSAL_NAMETOOLONG, ENAMETOOLONG);
		path[n] = '/';
		strcpy(path + n + 1, name);
	} else if (obj_hdl->type != REGULAR_FILE) {
		return fsalstat(ERR_FSAL_NO_ERROR, 0);
	}
	r = zylfs_ensure_cached(exp->cache, path, create_like, NULL);
	LogFile("ZYLFS: open %s: %d", path, r);
	/* A fetch under way in another process (ZYLFS_LOCK_NOT_GRANTED)
	 * leaves a file that is not whole yet: never open it as content. */
	r = zylfs_open_refusal(r);
	if (r == -EAGAIN)
		return fsalstat(ERR_FSAL_DELAY, EAGAIN);
	if (r != 0)
		return zylfs_cache_status(r);
	/* The fetch may go on after this open; an open that may change the
	 * content (the VFS open truncates, writes follow) waits for all of
	 * it. */
	if ((openflags & (FSAL_O_WRITE | FSAL_O_TRUNC)) &&
	    zylfs_fetch_wait(exp->cache, path, UINT64_MAX) != 0)
		return fsalstat(ERR_FSAL_IO, EIO);
	return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

/* Before a read or write that no open of this module preceded (NFSv3
 * reads and writes, and NFSv4 ones with a special or lock state): the
 * file's content must be in the data tree, or a read would return a
 * placeholder's zeros and a write would land in a placeholder that the next
 * fetch replaces. A file whose record is local and current costs one record
 * read here. */
static fsal_status_t fetch_before_io(struct zylfs_fsal_export *exp,
				     struct fsal_obj_handle *obj_hdl,
				     struct state_t *state,
				     fsal_openflags_t openflags)
{
	struct zylfs_state_info info;

	if (!exp->cached || obj_hdl->type != REGULAR_FILE)
		return fsalstat(ERR_FSAL_NO_ERROR, 0);
	if (state != NULL && zylfs_state_get(state, &info) == 0 &&
	    info.open_flags != 0)
		return fsalstat(ERR_FSAL_NO_ERROR, 0);	/* fetched at open */
	return fetch_before_open(exp, obj_hdl, openflags, FSAL_NO_CREATE,
				 NULL);
}

static fsal_status_t open2(struct fsal_obj_handle *obj_hdl,
			   struct state_t *state, fsal_openflags_t openflags,
			   enum fsal_create_mode createmode, const char *name,
			   struct fsal_attrlist *attrs_in,
			   fsal_verifier_t verifier,
			   struct fsal_obj_handle **new_obj,
			   struct fsal_attrlist *attrs_out,
			   bool *caller_perm_check)
{
	struct zylfs_fsal_export *exp = ZYLFS_CUR_EXP();
	struct fsal_obj_handle *sub = zylfs_hdl(obj_hdl)->sub_handle;
	struct fsal_obj_handle *new_sub = NULL;
	fsal_status_t st;

	/* What an open may create or change lies inside the served
	 * directory. */
	if (createmode != FSAL_NO_CREATE && name != NULL)
		st = zylfs_admit_new(exp, sub, name, false, EACCES);
	else if ((openflags & (FSAL_O_WRITE | FSAL_O_TRUNC)) != 0)
		st = zylfs_confine(exp, sub, name, EACCES);
	else
		st = fsalstat(ERR_FSAL_NO_ERROR, 0);
	if (FSAL_IS_ERROR(st))
		return st;
	st = fetch_before_open(exp, obj_hdl, openflags, createmode, name);
	if (FSAL_IS_ERROR(st))
		return st;
	ZYLFS_SUB_CALL(exp, st = sub->obj_ops->open2(sub, state, openflags,
						     createmode, name,
						     attrs_in, verifier,
						     &new_sub, attrs_out,
						     caller_perm_check));
	if (FSAL_IS_ERROR(st))
		return st;
	if (state != NULL)
		zylfs_state_set_open(state, openflags);
	zylfs_after_open2(exp, obj_hdl, state, openflags, createmode, name);
	if (new_sub != NULL) {
		/* Opened by name below `obj_hdl`, created or not. */
		if (name != NULL)
			zylfs_record_place(exp, sub, new_sub, name);
		return zylfs_wrap_handle(exp, new_sub, new_obj, st);
	}
	return st;
}

void zylfs_handle_ops_init(struct fsal_obj_ops *ops)
{
	fsal_default_obj_ops_init(ops);

	ops->release = release;
	ops->merge = merge;
	ops->lookup = lookup;
	ops->readdir = readdir_;
	ops->compute_readdir_cookie = compute_readdir_cookie;
	ops->dirent_cmp = dirent_cmp;
	ops->mkdir = zylfs_mkdir;
	ops->mknode = zylfs_mknode;
	ops->symlink = zylfs_symlink;
	ops->readlink = readlink_;
	ops->getattrs = getattrs;
	ops->link = zylfs_link;
	ops->rename = zylfs_rename;
	ops->unlink = zylfs_unlink;
	ops->close = zylfs_close;
	ops->fallocate = fallocate_;
	ops->handle_to_wire = handle_to_wire;
	ops->handle_to_key = handle_to_key;
	ops->open2 = open2;
	ops->check_verifier = check_verifier;
	ops->status2 = status2;
	ops->reopen2 = reopen2;
	ops->read2 = read2;
	ops->write2 = write2;
	ops->seek2 = seek2;
	ops->io_advise2 = io_advise2;
	ops->commit2 = zylfs_commit2;
	ops->lock_op2 = zylfs_lock_op2;
	ops->lease_op2 = lease_op2;
	ops->setattr2 = zylfs_setattr2;
	ops->close2 = zylfs_close2;
	ops->is_referral = is_referral;
}
