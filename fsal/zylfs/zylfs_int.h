/* The host adapter's own types: the module, its export and object handle
 * wrappers around the VFS layer underneath, and the parsed CACHE and WS
 * blocks. C, because the host's headers are C. */
#ifndef ZYLFS_INT_H
#define ZYLFS_INT_H

#include "config.h" /* the host build's defines (host/config.h) */

#include <stdbool.h>
#include <stdint.h>

#include "fsal.h"
#include "fsal_api.h"
#include "FSAL/fsal_commonlib.h"

/* The CACHE block, one record owned by the module (the host frees its
 * configuration tree after reading the exports). The names are the host
 * configuration's: Upload_* fetches from the on-prem side, Download_*
 * writes back to it. */
struct zylfs_cache_params {
	bool enable_cache;
	bool download_enable;
	bool upload_enable;
	bool hier_enable;
	bool sync_enable;
	char *cache_dir;
	char *sync_time;
	int32_t local_uid;
	int32_t local_gid;
	char *cache_conf;
	uint32_t umask;
	char *transport;
	char *secret_access_key;
	char *sec_label_xattr;
	int32_t zylfs_timeout;
	char *bucket_prefix;
	char *cloud_provider;
	int32_t backup_level;
	char *upload_include;
	char *upload_exclude;
	char *download_include;
	char *download_exclude;
	bool archive;
	bool reset_log;		/* not configurable: set by snapshot requests */
	bool present;		/* a CACHE block was found */
};

/* The WS block: how the embedded client reaches the management server. */
struct zylfs_ws_params {
	uint32_t retry_sleep_time;
	char *srv_addr;
	char *remote_repo_path;
	uint16_t ws_port;
	char *ws_pair;
	bool use_privileged_client_port;
	bool vpn;
	uint16_t max_ch_cap;
	char *srv_global_cache_addr;
	uint16_t ws_global_cache_port;
	char *ws_global_cache_pair;
	char *logpath;
	bool present;
};

/* The module's own switches (block ZYLFS): Log_Files turns on the per-file
 * information lines of lookups, fetches and listings. */
struct zylfs_module_params {
	bool log_files;
};

struct zylfs_module {
	struct fsal_module module;
	struct fsal_obj_ops handle_ops;
};

extern struct zylfs_module ZYLFS;

/* The module's copies of the parsed blocks; null before init_config. */
const struct zylfs_cache_params *get_cache_config(void);
const struct zylfs_ws_params *zylfs_ws_config(void);
bool zylfs_log_files(void);

struct zylfs_export {
	struct fsal_export export;
	struct zylfs_cache_params cache;	/* this export's copy */
	char *root_path;	/* the path the host asked lookup_path for */
	char *data_root;	/* local directory served as the export root */
};

struct zylfs_handle {
	struct fsal_obj_handle obj_handle;
	struct fsal_obj_handle *sub_handle;
};

static inline struct zylfs_export *zylfs_exp(struct fsal_export *e)
{
	return container_of(e, struct zylfs_export, export);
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
fsal_status_t zylfs_wrap_handle(struct zylfs_export *exp,
				struct fsal_obj_handle *sub_handle,
				struct fsal_obj_handle **out,
				fsal_status_t sub_status);

/* Records `child`'s place as (`parent`, `name`) in the module's map. */
void zylfs_record_place(struct zylfs_export *exp,
			struct fsal_obj_handle *parent_sub,
			struct fsal_obj_handle *child_sub, const char *name);
/* The entry path of an object (see registry.h); 0 or an errno. */
int zylfs_entry_path(struct zylfs_export *exp, struct fsal_obj_handle *sub,
		     char *out, size_t out_len);

#endif
