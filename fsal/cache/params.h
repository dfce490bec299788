/* The "CACHE" block of an export as a plain C record, so that the host
 * adapter's configuration table can point its items straight at the members
 * (texts are malloc'd by the host's parser). Names are the block's keys:
 * Upload_* is the fetch from the on-prem side, Download_* the write-back. The
 * per-export context copies it; the adapter may free it afterwards. */
#ifndef ZYLFS_CACHE_PARAMS_H
#define ZYLFS_CACHE_PARAMS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct zylfs_cache_params {
  bool Enable_Cache;        /* default true; forced off when Cache_Dir is empty */
  bool Download_Enable;     /* write-back to the on-prem side */
  bool Upload_Enable;       /* lookup and fetch of entries not yet cached */
  bool Hier_Enable;         /* new directories inherit hereditary markers */
  bool Sync_Enable;         /* lock sync */
  char* Cache_Dir;          /* the cache directory; empty: caching off */
  char* Sync_Time;          /* "latest" (default) or "last", compared exactly */
  int32_t Local_UserId;     /* default 1000 */
  int32_t Local_GroupId;    /* default 1000 */
  char* Cache_Conf;         /* not used */
  uint32_t umask;           /* not used */
  char* Transport;          /* default "SSH"; not used */
  char* Secret_Access_Key;  /* not used */
  char* Sec_Label_Xattr;    /* default "security.selinux"; not used */
  int32_t Zylfs_Timeout;    /* retry budget in seconds, -1..604800, default 900 */
  char* Bucket_Prefix;      /* tested for emptiness only */
  char* Cloud_Provider;     /* tested for emptiness only */
  int32_t Backup_Level;     /* -1..10000, default 0 */
  char* Upload_include;     /* fetch filter */
  char* Upload_exclude;
  char* Download_include;   /* write-back filter */
  char* Download_exclude;
  bool Archive;             /* every file lookup fetches the content */
};

/* The block's defaults, texts null (null reads as the default text). */
void zylfs_cache_params_defaults(struct zylfs_cache_params* p);

#ifdef __cplusplus
}
#endif

#endif
