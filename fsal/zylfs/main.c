/* Module registration, the parsed configuration blocks and the layout pins
 * of the host structures this module shares with the daemon. */
#include "zylfs_int.h"

#include <limits.h>
#include <stddef.h>
#include <string.h>

#include "FSAL/fsal_init.h"
#include "config_parsing.h"
#include "export_mgr.h"
#include "nfs_core.h"
#include "sal_data.h"

/* Debian 12's daemon (x86-64). A differing config.h define changes these
 * sizes, and a module built that way corrupts the daemon's memory at run
 * time; here it fails the build instead. */
_Static_assert(sizeof(struct fsal_obj_ops) == 424, "fsal_obj_ops layout");
_Static_assert(sizeof(struct export_ops) == 272, "export_ops layout");
_Static_assert(sizeof(struct fsal_obj_handle) == 144, "fsal_obj_handle layout");
_Static_assert(sizeof(struct fsal_export) == 360, "fsal_export layout");
_Static_assert(sizeof(struct fsal_module) == 352, "fsal_module layout");
_Static_assert(sizeof(struct req_op_context) == 232, "req_op_context layout");
_Static_assert(sizeof(struct gsh_export) == 448, "gsh_export layout");
_Static_assert(sizeof(state_t) == 216, "state_t layout");
_Static_assert(sizeof(nfs_parameter_t) == 512, "nfs_param layout");
_Static_assert(FSAL_MAJOR_VERSION == 11 && FSAL_MINOR_VERSION == 0,
	       "FSAL interface version");

static const char module_name[] = "ZYLFS";

struct zylfs_module ZYLFS = {
	.module = {
		.fs_info = {
			.maxfilesize = UINT64_MAX,
			.maxlink = _POSIX_LINK_MAX,
			.maxnamelen = 1024,
			.maxpathlen = 1024,
			.no_trunc = true,
			.chown_restricted = true,
			.case_insensitive = false,
			.case_preserving = true,
			.link_support = true,
			.symlink_support = true,
			.lock_support = true,
			.lock_support_async_block = false,
			.named_attr = true,
			.unique_handles = true,
			.acl_support = FSAL_ACLSUPPORT_ALLOW,
			.cansettime = true,
			.homogenous = true,
			.supported_attrs = ALL_ATTRIBUTES,
			.maxread = FSAL_MAXIOSIZE,
			.maxwrite = FSAL_MAXIOSIZE,
			.umask = 0,
			.auth_exportpath_xdev = false,
			.link_supports_permission_checks = true,
			.expire_time_parent = -1,
		}
	}
};

static struct zylfs_cache_params cache_config;
static struct zylfs_ws_params ws_config;
static struct zylfs_module_params module_config;
static bool cache_present, ws_present, ws_error;
static bool config_loaded;

static struct config_item cache_items[] = {
	CONF_ITEM_NOOP("name"),
	CONF_ITEM_BOOL("Enable_Cache", true, zylfs_cache_params, Enable_Cache),
	CONF_ITEM_BOOL("Download_Enable", false, zylfs_cache_params,
		       Download_Enable),
	CONF_ITEM_BOOL("Upload_Enable", false, zylfs_cache_params,
		       Upload_Enable),
	CONF_ITEM_BOOL("Hier_Enable", false, zylfs_cache_params, Hier_Enable),
	CONF_ITEM_BOOL("Sync_Enable", false, zylfs_cache_params, Sync_Enable),
	CONF_ITEM_PATH("Cache_Dir", 1, 4096, NULL, zylfs_cache_params,
		       Cache_Dir),
	CONF_ITEM_STR("Sync_Time", 1, 1024, "latest", zylfs_cache_params,
		      Sync_Time),
	CONF_ITEM_I32("Local_UserId", 0, INT32_MAX, 1000, zylfs_cache_params,
		      Local_UserId),
	CONF_ITEM_I32("Local_GroupId", 0, INT32_MAX, 1000, zylfs_cache_params,
		      Local_GroupId),
	CONF_ITEM_PATH("Cache_Conf", 1, 4096, NULL, zylfs_cache_params,
		       Cache_Conf),
	CONF_ITEM_UI32("umask", 0, 0777, 0, zylfs_cache_params, umask),
	CONF_ITEM_STR("Transport", 0, 1024, "SSH", zylfs_cache_params,
		      Transport),
	CONF_ITEM_STR("Secret_Access_Key", 0, 88, NULL, zylfs_cache_params,
		      Secret_Access_Key),
	CONF_ITEM_STR("Sec_Label_Xattr", 0, 256, "security.selinux",
		      zylfs_cache_params, Sec_Label_Xattr),
	CONF_ITEM_I32("Zylfs_Timeout", -1, 604800, 900, zylfs_cache_params,
		      Zylfs_Timeout),
	CONF_ITEM_STR("Bucket_Prefix", 0, 4096, NULL, zylfs_cache_params,
		      Bucket_Prefix),
	CONF_ITEM_STR("Cloud_Provider", 1, 1024, NULL, zylfs_cache_params,
		      Cloud_Provider),
	CONF_ITEM_I32("Backup_Level", -1, 10000, 0, zylfs_cache_params,
		      Backup_Level),
	CONF_ITEM_STR("Upload_include", 0, 4096, NULL, zylfs_cache_params,
		      Upload_include),
	CONF_ITEM_STR("Upload_exclude", 0, 4096, NULL, zylfs_cache_params,
		      Upload_exclude),
	CONF_ITEM_STR("Download_include", 0, 4096, NULL, zylfs_cache_params,
		      Download_include),
	CONF_ITEM_STR("Download_exclude", 0, 4096, NULL, zylfs_cache_params,
		      Download_exclude),
	CONF_ITEM_BOOL("Archive", false, zylfs_cache_params, Archive),
	CONFIG_EOL
};

static struct config_block cache_block = {
	.dbus_interface_name = "org.ganesha.nfsd.config.fsal.cache-export%d",
	.blk_desc.name = "CACHE",
	.blk_desc.type = CONFIG_BLOCK,
	.blk_desc.u.blk.init = noop_conf_init,
	.blk_desc.u.blk.params = cache_items,
	.blk_desc.u.blk.commit = noop_conf_commit
};

static struct config_item ws_items[] = {
	CONF_ITEM_NOOP("name"),
	CONF_ITEM_UI32("Retry_SleepTime", 0, 60, 10, zylfs_ws_params,
		       Retry_SleepTime),
	CONF_ITEM_STR("Srv_Addr", 1, 1024, "localhost", zylfs_ws_params,
		      Srv_Addr),
	CONF_ITEM_STR("remote_repo_path", 0, 4096, NULL, zylfs_ws_params,
		      remote_repo_path),
	CONF_ITEM_UI16("WS_Port", 0, UINT16_MAX, 443, zylfs_ws_params,
		       WS_Port),
	CONF_ITEM_STR("WS_Pair", 0, 4096, NULL, zylfs_ws_params, WS_Pair),
	CONF_ITEM_BOOL("Use_Privileged_Client_Port", true, zylfs_ws_params,
		       Use_Privileged_Client_Port),
	CONF_ITEM_BOOL("VPN", false, zylfs_ws_params, VPN),
	CONF_ITEM_UI16("max_ch_cap", 0, UINT16_MAX, 10, zylfs_ws_params,
		       max_ch_cap),
	CONF_ITEM_STR("Srv_Global_Cache_Addr", 1, 1024, NULL, zylfs_ws_params,
		      Srv_Global_Cache_Addr),
	CONF_ITEM_UI16("WS_Global_Cache_Port", 0, UINT16_MAX, 443,
		       zylfs_ws_params, WS_Global_Cache_Port),
	CONF_ITEM_STR("WS_Global_Cache_Pair", 0, 4096, NULL, zylfs_ws_params,
		      WS_Global_Cache_Pair),
	CONF_ITEM_STR("logpath", 0, 4096, NULL, zylfs_ws_params, logpath),
	CONFIG_EOL
};

static struct config_block ws_block = {
	.dbus_interface_name = "org.ganesha.nfsd.config.fsal.ws-export%d",
	.blk_desc.name = "WS",
	.blk_desc.type = CONFIG_BLOCK,
	.blk_desc.u.blk.init = noop_conf_init,
	.blk_desc.u.blk.params = ws_items,
	.blk_desc.u.blk.commit = noop_conf_commit
};

static struct config_item module_items[] = {
	CONF_ITEM_NOOP("name"),
	CONF_ITEM_BOOL("Log_Files", false, zylfs_module_params, log_files),
	CONF_ITEM_UI32("Retry_Pause_Ms", 0, 86400000, 60000,
		       zylfs_module_params, retry_pause_ms),
	CONF_ITEM_UI32("Ready_Wait_Ms", 0, 86400000, 0, zylfs_module_params,
		       ready_wait_ms),
	CONF_ITEM_UI32("Settle_Ms", 0, 86400000, 180000, zylfs_module_params,
		       settle_ms),
	CONF_ITEM_UI32("Call_Tick_Ms", 1, 86400000, 120000,
		       zylfs_module_params, call_tick_ms),
	CONF_ITEM_UI32("Writeback_Retry_Ms", 1, 86400000, 60000,
		       zylfs_module_params, writeback_retry_ms),
	CONFIG_EOL
};

static struct config_block module_block = {
	.dbus_interface_name = "org.ganesha.nfsd.config.fsal.zylfs",
	.blk_desc.name = "ZYLFS",
	.blk_desc.type = CONFIG_BLOCK,
	.blk_desc.u.blk.init = noop_conf_init,
	.blk_desc.u.blk.params = module_items,
	.blk_desc.u.blk.commit = noop_conf_commit
};

const struct zylfs_cache_params *get_cache_config(void)
{
	return config_loaded ? &cache_config : NULL;
}

const struct zylfs_ws_params *zylfs_ws_config(void)
{
	return config_loaded ? &ws_config : NULL;
}

bool zylfs_ws_config_error(void)
{
	return ws_error;
}

const struct zylfs_module_params *zylfs_module_config(void)
{
	return &module_config;
}

bool zylfs_log_files(void)
{
	return module_config.log_files;
}

/* The cache layer's lines go to the daemon's log on the file-system
 * component: failures at level 3 (critical), information at level 6. */
static void log_sink(int level, const char *line)
{
	if (level <= NIV_NULL || level >= NB_LOG_LEVEL)
		level = NIV_CRIT;
	LogAtLevel(COMPONENT_FSAL, (log_levels_t)level, "%s", line);
}

/* Loads one block into `params`: the number of blocks found (0 or 1), or -1
 * on a fault that is not harmless. */
static int load_block(config_file_t tree, struct config_block *block,
		      void *params, struct config_error_type *err_type)
{
	int n = load_config_from_parse(tree, block, params, true, err_type);

	if (n < 0 || !config_error_is_harmless(err_type)) {
		LogCrit(COMPONENT_FSAL, "ZYLFS: the %s block is faulty",
			block->blk_desc.name);
		return -1;
	}
	return n;
}

/* Called once, with the whole configuration tree, before the first export
 * of this module is created. The tree is the host's and is freed after the
 * exports are read, so every value is copied into the module's records. A
 * faulty WS block is reported by the first export with caching, as the
 * transport set-up does; a faulty CACHE or ZYLFS block fails here. */
static fsal_status_t init_config(struct fsal_module *module,
				 config_file_t tree,
				 struct config_error_type *err_type)
{
	struct config_error_type ws_err = { 0 };
	int n;

	memset(&cache_config, 0, sizeof(cache_config));
	memset(&ws_config, 0, sizeof(ws_config));
	memset(&module_config, 0, sizeof(module_config));

	n = load_block(tree, &cache_block, &cache_config, err_type);
	if (n < 0)
		return fsalstat(ERR_FSAL_INVAL, 0);
	cache_present = n > 0;
	n = load_block(tree, &ws_block, &ws_config, &ws_err);
	ws_error = n < 0;
	ws_present = n > 0;
	if (load_block(tree, &module_block, &module_config, err_type) < 0)
		return fsalstat(ERR_FSAL_INVAL, 0);
	if (!cache_present)
		cache_config.Enable_Cache = false;
	zylfs_set_log_sink(log_sink);
	config_loaded = true;

	display_fsinfo(module);
	LogInfo(COMPONENT_FSAL, "ZYLFS: configured, CACHE block %s, WS block %s",
		cache_present ? "present" : "absent",
		ws_present ? (ws_error ? "faulty" : "present") : "absent");
	return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

MODULE_INIT void zylfs_load(void)
{
	struct fsal_module *me = &ZYLFS.module;

	if (register_fsal(me, module_name, FSAL_MAJOR_VERSION,
			  FSAL_MINOR_VERSION, FSAL_ID_NO_PNFS) != 0) {
		fprintf(stderr, "ZYLFS module failed to register\n");
		return;
	}
	me->m_ops.create_export = zylfs_create_export;
	me->m_ops.init_config = init_config;
	zylfs_handle_ops_init(&ZYLFS.handle_ops);
}

MODULE_FINI void zylfs_unload(void)
{
	zylfs_writeback_unload();
	if (unregister_fsal(&ZYLFS.module) != 0)
		fprintf(stderr, "ZYLFS module failed to unregister\n");
}
