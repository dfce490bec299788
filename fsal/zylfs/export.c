/* The module's export: creation stacked on the VFS layer, the root lookup,
 * and the export operations, each passed to the VFS export with the request
 * context switched to it. */
#include "zylfs_int.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>

#include "config_parsing.h"
#include "registry.h"
#include "timing.h"
#include "zylfs_snapshot.h"

/* The remote transport is configured by the first export creation of the
 * process, whatever its outcome. */
static pthread_mutex_t transport_lock = PTHREAD_MUTEX_INITIALIZER;
static bool transport_configured;

fsal_status_t zylfs_cache_status(int r)
{
	int e = r < 0 ? -r : r;

	return fsalstat(posix2fsal_error(e), e);
}

static void release(struct fsal_export *exp_hdl)
{
	struct zylfs_fsal_export *exp = zylfs_exp(exp_hdl);
	struct fsal_module *sub_fsal = exp->export.sub_export->fsal;

	/* First: a snapshot request that still uses the export ends. */
	zylfs_snapshot_detach(exp);
	exp->export.sub_export->exp_ops.release(exp->export.sub_export);
	fsal_put(sub_fsal);
	zylfs_place_forget_export(exp);
	fsal_detach_export(exp_hdl->fsal, &exp_hdl->exports);
	free_export_ops(exp_hdl);
	/* The root path stays while the export is in use; this is its end. */
	gsh_free(exp->root_path);
	zylfs_export_free(exp->cache);
	gsh_free(exp);
}

static void prepare_unexport(struct fsal_export *exp_hdl)
{
	struct zylfs_fsal_export *exp = zylfs_exp(exp_hdl);

	ZYLFS_SUB_CALL(exp, exp->export.sub_export->exp_ops.prepare_unexport(
				    exp->export.sub_export));
}

static fsal_status_t get_dynamic_info(struct fsal_export *exp_hdl,
				      struct fsal_obj_handle *obj_hdl,
				      fsal_dynamicfsinfo_t *infop)
{
	struct zylfs_fsal_export *exp = zylfs_exp(exp_hdl);
	fsal_status_t st;

	ZYLFS_SUB_CALL(exp,
		       st = exp->export.sub_export->exp_ops.get_fs_dynamic_info(
			       exp->export.sub_export,
			       zylfs_hdl(obj_hdl)->sub_handle, infop));
	return st;
}

/* The export operations that take only the export and answer a value. */
#define ZYLFS_EXPORT_QUERY(_name, _type)                                     \
	static _type _name(struct fsal_export *exp_hdl)                       \
	{                                                                     \
		struct zylfs_fsal_export *exp = zylfs_exp(exp_hdl);               \
		_type r;                                                      \
		ZYLFS_SUB_CALL(exp, r = exp->export.sub_export->exp_ops._name( \
					    exp->export.sub_export));         \
		return r;                                                     \
	}

ZYLFS_EXPORT_QUERY(fs_maxfilesize, uint64_t)
ZYLFS_EXPORT_QUERY(fs_maxread, uint32_t)
ZYLFS_EXPORT_QUERY(fs_maxwrite, uint32_t)
ZYLFS_EXPORT_QUERY(fs_maxlink, uint32_t)
ZYLFS_EXPORT_QUERY(fs_maxnamelen, uint32_t)
ZYLFS_EXPORT_QUERY(fs_maxpathlen, uint32_t)
ZYLFS_EXPORT_QUERY(fs_acl_support, fsal_aclsupp_t)
ZYLFS_EXPORT_QUERY(fs_supported_attrs, attrmask_t)
ZYLFS_EXPORT_QUERY(fs_umask, uint32_t)
ZYLFS_EXPORT_QUERY(fs_expiretimeparent, int32_t)

static bool fs_supports(struct fsal_export *exp_hdl,
			fsal_fsinfo_options_t option)
{
	struct zylfs_fsal_export *exp = zylfs_exp(exp_hdl);
	bool r;

	ZYLFS_SUB_CALL(exp, r = exp->export.sub_export->exp_ops.fs_supports(
				    exp->export.sub_export, option));
	return r;
}

static fsal_status_t get_quota(struct fsal_export *exp_hdl,
			       const char *filepath, int quota_type,
			       int quota_id, fsal_quota_t *pquota)
{
	struct zylfs_fsal_export *exp = zylfs_exp(exp_hdl);
	fsal_status_t st;

	ZYLFS_SUB_CALL(exp, st = exp->export.sub_export->exp_ops.get_quota(
				    exp->export.sub_export, filepath,
				    quota_type, quota_id, pquota));
	return st;
}

static fsal_status_t set_quota(struct fsal_export *exp_hdl,
			       const char *filepath, int quota_type,
			       int quota_id, fsal_quota_t *pquota,
			       fsal_quota_t *presquota)
{
	struct zylfs_fsal_export *exp = zylfs_exp(exp_hdl);
	fsal_status_t st;

	ZYLFS_SUB_CALL(exp, st = exp->export.sub_export->exp_ops.set_quota(
				    exp->export.sub_export, filepath,
				    quota_type, quota_id, pquota, presquota));
	return st;
}

/* Open and lock states come from the VFS layer (they carry its file
 * descriptors); the module keeps its own per-state record beside them. */
static struct state_t *alloc_state(struct fsal_export *exp_hdl,
				   enum state_type state_type,
				   struct state_t *related_state)
{
	struct zylfs_fsal_export *exp = zylfs_exp(exp_hdl);
	struct state_t *state;

	ZYLFS_SUB_CALL(exp, state = exp->export.sub_export->exp_ops.alloc_state(
				    exp->export.sub_export, state_type,
				    related_state));
	if (state != NULL) {
		zylfs_state_add(state);
		/* A lock state's writes belong to its open. */
		if (related_state != NULL)
			zylfs_state_set_related(state, related_state);
	}
	return state;
}

static void free_state(struct fsal_export *exp_hdl, struct state_t *state)
{
	struct zylfs_fsal_export *exp = zylfs_exp(exp_hdl);

	zylfs_state_remove(state);
	ZYLFS_SUB_CALL(exp, exp->export.sub_export->exp_ops.free_state(
				    exp->export.sub_export, state));
}

static bool is_superuser(struct fsal_export *exp_hdl,
			 const struct user_cred *creds)
{
	struct zylfs_fsal_export *exp = zylfs_exp(exp_hdl);
	bool r;

	ZYLFS_SUB_CALL(exp, r = exp->export.sub_export->exp_ops.is_superuser(
				    exp->export.sub_export, creds));
	return r;
}

static fsal_status_t wire_to_host(struct fsal_export *exp_hdl,
				  fsal_digesttype_t in_type,
				  struct gsh_buffdesc *fh_desc, int flags)
{
	struct zylfs_fsal_export *exp = zylfs_exp(exp_hdl);
	fsal_status_t st;

	ZYLFS_SUB_CALL(exp, st = exp->export.sub_export->exp_ops.wire_to_host(
				    exp->export.sub_export, in_type, fh_desc,
				    flags));
	return st;
}

static fsal_status_t host_to_key(struct fsal_export *exp_hdl,
				 struct gsh_buffdesc *fh_desc)
{
	struct zylfs_fsal_export *exp = zylfs_exp(exp_hdl);
	fsal_status_t st;

	ZYLFS_SUB_CALL(exp, st = exp->export.sub_export->exp_ops.host_to_key(
				    exp->export.sub_export, fh_desc));
	return st;
}

/* The export's root. With caching on, the path is looked up in the cache
 * (which asks the on-prem side and lists the directory) and the local data
 * root stands in for it: the export's root object is the data root, and the
 * exported directory appears below it by its name. Otherwise the path
 * itself, as the VFS layer would. */
static fsal_status_t lookup_path(struct fsal_export *exp_hdl,
				 const char *path,
				 struct fsal_obj_handle **handle,
				 struct fsal_attrlist *attrs_out)
{
	struct zylfs_fsal_export *exp = zylfs_exp(exp_hdl);
	struct fsal_obj_handle *sub = NULL;
	const char *local = path;
	fsal_status_t st;

	*handle = NULL;
	/* Kept once and never replaced while the export is in use: the host
	 * asks again for the same path. */
	if (exp->root_path == NULL)
		exp->root_path = gsh_strdup(path);
	if (exp->cached) {
		int r = zylfs_lookup_export_root(exp->cache, exp->root_path);

		if (r < 0) {
			if (r == -10006)
				LogCrit(COMPONENT_FSAL,
					"Transport Layer Timeout");
			return zylfs_cache_status(r);
		}
		local = zylfs_export_data_root(exp->cache);
	}

	ZYLFS_SUB_CALL(exp, st = exp->export.sub_export->exp_ops.lookup_path(
				    exp->export.sub_export, local, &sub,
				    attrs_out));
	if (FSAL_IS_ERROR(st))
		return st;
	st = zylfs_wrap_handle(exp, sub, handle, st);
	if (!FSAL_IS_ERROR(st)) {
		struct gsh_buffdesc key;

		ZYLFS_SUB_CALL(exp, sub->obj_ops->handle_to_key(sub, &key));
		zylfs_place_root(exp, key.addr, key.len);
	}
	return st;
}

static fsal_status_t create_handle(struct fsal_export *exp_hdl,
				   struct gsh_buffdesc *hdl_desc,
				   struct fsal_obj_handle **handle,
				   struct fsal_attrlist *attrs_out)
{
	struct zylfs_fsal_export *exp = zylfs_exp(exp_hdl);
	struct fsal_obj_handle *sub = NULL;
	fsal_status_t st;

	*handle = NULL;
	ZYLFS_SUB_CALL(exp, st = exp->export.sub_export->exp_ops.create_handle(
				    exp->export.sub_export, hdl_desc, &sub,
				    attrs_out));
	/* A handle decoded from the wire has no known place until a lookup
	 * or listing names it; path-based steps skip it (see handle.c). */
	return zylfs_wrap_handle(exp, sub, handle, st);
}

void zylfs_export_ops_init(struct export_ops *ops)
{
	ops->release = release;
	ops->prepare_unexport = prepare_unexport;
	ops->lookup_path = lookup_path;
	ops->wire_to_host = wire_to_host;
	ops->host_to_key = host_to_key;
	ops->create_handle = create_handle;
	ops->get_fs_dynamic_info = get_dynamic_info;
	ops->fs_supports = fs_supports;
	ops->fs_maxfilesize = fs_maxfilesize;
	ops->fs_maxread = fs_maxread;
	ops->fs_maxwrite = fs_maxwrite;
	ops->fs_maxlink = fs_maxlink;
	ops->fs_maxnamelen = fs_maxnamelen;
	ops->fs_maxpathlen = fs_maxpathlen;
	ops->fs_acl_support = fs_acl_support;
	ops->fs_supported_attrs = fs_supported_attrs;
	ops->fs_umask = fs_umask;
	ops->fs_expiretimeparent = fs_expiretimeparent;
	ops->get_quota = get_quota;
	ops->set_quota = set_quota;
	ops->alloc_state = alloc_state;
	ops->free_state = free_state;
	ops->is_superuser = is_superuser;
}

/* The export's own FSAL block names the layer underneath. */
struct zylfs_args {
	struct subfsal_args subfsal;
};

static struct config_item sub_fsal_items[] = {
	CONF_ITEM_STR("name", 1, 10, NULL, subfsal_args, name),
	CONFIG_EOL
};

static struct config_item export_items[] = {
	CONF_ITEM_NOOP("name"),
	CONF_RELAX_BLOCK("FSAL", sub_fsal_items, noop_conf_init,
			 subfsal_commit, zylfs_args, subfsal),
	CONFIG_EOL
};

static struct config_block export_block = {
	.dbus_interface_name = "org.ganesha.nfsd.config.fsal.zylfs-export%d",
	.blk_desc.name = "FSAL",
	.blk_desc.type = CONFIG_BLOCK,
	.blk_desc.u.blk.init = noop_conf_init,
	.blk_desc.u.blk.params = export_items,
	.blk_desc.u.blk.commit = noop_conf_commit
};

/* The transport set-up of the first export creation (any outcome counts as
 * done): the WS block, the retry budget of this export, the listing
 * callback and the client's waits. 0 or the positive result of the WS
 * configuration. */
static int configure_transport_once(zylfs_export *cache)
{
	const struct zylfs_module_params *mp = zylfs_module_config();
	const struct zylfs_ws_params *ws = zylfs_ws_config();
	struct zylfs_ws_params defaults;
	int r = 0;

	pthread_mutex_lock(&transport_lock);
	if (!transport_configured) {
		transport_configured = true;
		zylfs_set_client_timing(mp->retry_pause_ms, mp->ready_wait_ms,
					mp->settle_ms, mp->call_tick_ms);
		if (ws == NULL) {
			zylfs_ws_params_defaults(&defaults);
			ws = &defaults;
		}
		r = zylfs_ws_init_config(ws, zylfs_ws_config_error());
		zylfs_ws_set_timeout(zylfs_export_timeout(cache));
		zylfs_register_readdir_cb();
	}
	pthread_mutex_unlock(&transport_lock);
	return r;
}

/* The export's Path lies below the data root and names the served on-prem
 * directory; the VFS layer needs it to exist when it makes its export, and
 * on a first start the cache has not looked it up yet. Only directories
 * below the data root are made. */
static void make_export_dir(struct zylfs_fsal_export *exp)
{
	const char *root = zylfs_export_data_root(exp->cache);
	const char *path = CTX_FULLPATH(op_ctx);
	size_t n = strlen(root);
	char buf[PATH_MAX];
	size_t i;

	if (strncmp(path, root, n) != 0 || path[n] != '/' ||
	    strstr(path + n, "/..") != NULL ||
	    strlen(path) >= sizeof(buf))
		return;
	strcpy(buf, path);
	for (i = n + 1; buf[i] != 0; ++i) {
		if (buf[i] != '/')
			continue;
		buf[i] = 0;
		(void)mkdir(buf, 0755);
		buf[i] = '/';
	}
	if (mkdir(buf, 0755) != 0 && errno != EEXIST)
		LogCrit(COMPONENT_FSAL,
			"Could not create cache directory: %s (%s)", buf,
			strerror(errno));
}

/* Prepares the cache side of a new export before the VFS export is made:
 * the context, the one-time transport set-up, the cache directory and the
 * remote operations. On failure nothing is left allocated. */
static fsal_status_t prepare_cache(struct zylfs_fsal_export *exp)
{
	const struct zylfs_cache_params *params = get_cache_config();
	struct zylfs_cache_params defaults;
	int r;

	if (params == NULL) {
		zylfs_cache_params_defaults(&defaults);
		defaults.Enable_Cache = false;
		params = &defaults;
	}
	exp->cache = zylfs_export_new(params);
	zylfs_set_file_log(zylfs_log_files());

	r = configure_transport_once(exp->cache);
	if (r != 0) {
		LogCrit(COMPONENT_FSAL, "Couldn't initialize export");
		return fsalstat(posix2fsal_error(r), r);
	}
	if (!zylfs_export_enabled(exp->cache))
		return fsalstat(ERR_FSAL_NO_ERROR, 0);

	r = zylfs_init_cache(exp->cache);
	if (r != 0)
		return fsalstat(posix2fsal_error(r), r);
	if (zylfs_start_transport(exp->cache) != 0) {
		LogCrit(COMPONENT_FSAL,
			"Unable to create remote transport handle for %s.",
			CTX_FULLPATH(op_ctx));
		return fsalstat((fsal_errors_t)10006, 0);
	}
	exp->cached = true;
	zylfs_writeback_start(exp->cache,
			      zylfs_module_config()->writeback_retry_ms);
	make_export_dir(exp);
	return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

fsal_status_t zylfs_create_export(struct fsal_module *fsal_hdl,
				  void *parse_node,
				  struct config_error_type *err_type,
				  const struct fsal_up_vector *up_ops)
{
	struct zylfs_args args = { 0 };
	struct fsal_module *sub_fsal;
	struct zylfs_fsal_export *exp;
	fsal_status_t st;

	if (load_config_from_node(parse_node, &export_block, &args, true,
				  err_type) != 0)
		return fsalstat(ERR_FSAL_INVAL, 0);
	sub_fsal = lookup_fsal(args.subfsal.name);
	if (sub_fsal == NULL) {
		LogMajor(COMPONENT_FSAL,
			 "ZYLFS: no module %s to stack on",
			 args.subfsal.name);
		return fsalstat(ERR_FSAL_INVAL, EINVAL);
	}

	exp = gsh_calloc(1, sizeof(*exp));
	st = prepare_cache(exp);
	if (FSAL_IS_ERROR(st)) {
		fsal_put(sub_fsal);
		zylfs_export_free(exp->cache);
		gsh_free(exp);
		return st;
	}

	st = sub_fsal->m_ops.create_export(sub_fsal, args.subfsal.fsal_node,
					   err_type, up_ops);
	fsal_put(sub_fsal);
	if (FSAL_IS_ERROR(st)) {
		LogMajor(COMPONENT_FSAL,
			 "ZYLFS: the %s layer refused the export",
			 args.subfsal.name);
		zylfs_export_free(exp->cache);
		gsh_free(exp);
		return st;
	}

	fsal_export_stack(op_ctx->fsal_export, &exp->export);
	fsal_export_init(&exp->export);
	zylfs_export_ops_init(&exp->export.exp_ops);
	exp->export.up_ops = up_ops;
	exp->export.fsal = fsal_hdl;
	op_ctx->fsal_export = &exp->export;
	zylfs_snapshot_attach(exp);
	return fsalstat(ERR_FSAL_NO_ERROR, 0);
}
