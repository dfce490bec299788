/* The host adapter's own types: the module, its export and object handle
 * wrappers around the VFS layer underneath, and the parsed CACHE and WS
 * blocks. C, because the host's headers are C.
 *
 * The module (config name ZYLFS, built as libfsalzylfs.so) is stacked on
 * VFS. Every call into the VFS layer runs with op_ctx->fsal_export switched
 * to the sub-export and switched back afterwards (ZYLFS_SUB_CALL), and the
 * I/O completion and readdir callbacks, which the VFS layer calls with its
 * own export current, switch to this module's export while they call the
 * host. Structure sizes of the host headers that the adapter relies on
 * are pinned with _Static_assert. */
#ifndef ZYLFS_INT_H
#define ZYLFS_INT_H

#include "config.h" /* the host build's defines (host/config.h) */

#include <stdbool.h>
#include <stdint.h>

#include "fsal.h"
#include "fsal_api.h"
#include "FSAL/fsal_commonlib.h"
#include "fsal_convert.h"

#include "fsal/cache/capi.h"

/* The module's own switches (block ZYLFS): Log_Files turns on the per-file
 * information lines of lookups, fetches and listings; the waits of the
 * embedded client (milliseconds) default to the production values and are
 * shortened by tests. */
struct zylfs_module_params {
	bool log_files;
	uint32_t retry_pause_ms;
	uint32_t ready_wait_ms;
	uint32_t settle_ms;
	uint32_t call_tick_ms;
	uint32_t writeback_retry_ms;
};


struct zylfs_module {
	struct fsal_module module;
	struct fsal_obj_ops handle_ops;
};

extern struct zylfs_module ZYLFS;

/* The module's copies of the parsed blocks; null before init_config.
 * zylfs_ws_config_error tells whether the WS block was faulty. */
const struct zylfs_cache_params *get_cache_config(void);
const struct zylfs_ws_params *zylfs_ws_config(void);
bool zylfs_ws_config_error(void);
const struct zylfs_module_params *zylfs_module_config(void);
bool zylfs_log_files(void);

struct zylfs_fsal_export {
	struct fsal_export export;
	/* The cache layer's context; caching is on when it says so. */
	zylfs_export *cache;
	bool cached;
	char *root_path;	/* the path the host asked lookup_path for */
};

struct zylfs_handle {
	struct fsal_obj_handle obj_handle;
	struct fsal_obj_handle *sub_handle;
	/* The export whose places count this handle object (registry.h). */
	struct zylfs_fsal_export *exp;
};

static inline struct zylfs_fsal_export *zylfs_exp(struct fsal_export *e)
{
	return container_of(e, struct zylfs_fsal_export, export);
}

static inline struct zylfs_handle *zylfs_hdl(const struct fsal_obj_handle *h)
{
	return container_of(h, struct zylfs_handle, obj_handle);
}

/* Runs one call into the VFS layer with the request context's export
 * switched to the VFS export, and switches it back afterwards. */
#define ZYLFS_SUB_CALL(_exp, _call) \
	do { \
		op_ctx->fsal_export = (_exp)->export.sub_export; \
		_call; \
		op_ctx->fsal_export = &(_exp)->export; \
	} while (0)

#define ZYLFS_CUR_EXP() zylfs_exp(op_ctx->fsal_export)

void zylfs_handle_ops_init(struct fsal_obj_ops *ops);
void zylfs_export_ops_init(struct export_ops *ops);
fsal_status_t zylfs_create_export(struct fsal_module *fsal_hdl,
				  void *parse_node,
				  struct config_error_type *err_type,
				  const struct fsal_up_vector *up_ops);
fsal_status_t zylfs_wrap_handle(struct zylfs_fsal_export *exp,
				struct fsal_obj_handle *sub_handle,
				struct fsal_obj_handle **out,
				fsal_status_t sub_status);

/* Records `child`'s place as (`parent`, `name`) in the module's map. */
void zylfs_record_place(struct zylfs_fsal_export *exp,
			struct fsal_obj_handle *parent_sub,
			struct fsal_obj_handle *child_sub, const char *name);
/* The local path of an object below the data root (data root followed by
 * its entry path); 0 or an errno (ENOENT: its place is not known). */
int zylfs_local_path(struct zylfs_fsal_export *exp, struct fsal_obj_handle *sub,
		     char *out, size_t out_len);

/* The write path (write.c). */
void zylfs_after_open2(struct zylfs_fsal_export *exp,
		       struct fsal_obj_handle *obj_hdl, struct state_t *state,
		       fsal_openflags_t openflags,
		       enum fsal_create_mode createmode, const char *name);
struct zylfs_state_info;
void zylfs_after_reopen2(struct zylfs_fsal_export *exp,
			 struct fsal_obj_handle *obj_hdl, struct state_t *state,
			 const struct zylfs_state_info *before,
			 fsal_openflags_t openflags);
void zylfs_write2(struct zylfs_fsal_export *exp,
		  struct fsal_obj_handle *obj_hdl, bool bypass,
		  fsal_async_cb done_cb, struct fsal_io_arg *write_arg,
		  void *caller_arg);
fsal_status_t zylfs_commit2(struct fsal_obj_handle *obj_hdl, off_t offset,
			    size_t len);
fsal_status_t zylfs_close(struct fsal_obj_handle *obj_hdl);
fsal_status_t zylfs_close2(struct fsal_obj_handle *obj_hdl,
			   struct state_t *state);

/* {posix2fsal_error(e), e} of a negative cache-layer result (the client
 * part has logged a spent retry budget). */
fsal_status_t zylfs_cache_status(int r);

#endif
