/* The "WS" block of the host configuration as a plain C record, so that the
 * host adapter's configuration table can point its items straight at the
 * members (texts are malloc'd by the host's parser). zylws_ws_init_config
 * copies it; the adapter may free it afterwards. */
#ifndef ZYLFS_ZYLWS_PARAMS_H
#define ZYLFS_ZYLWS_PARAMS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct zylfs_ws_params {
  uint32_t Retry_SleepTime;         /* 0..60, default 10; not used */
  char* Srv_Addr;                   /* 1..1024, default "localhost" */
  char* remote_repo_path;           /* 0..4096, default empty */
  uint16_t WS_Port;                 /* default 443 */
  char* WS_Pair;                    /* 0..4096 */
  bool Use_Privileged_Client_Port;  /* default true; not used */
  bool VPN;                         /* default false */
  uint16_t max_ch_cap;              /* default 10 */
  char* Srv_Global_Cache_Addr;      /* empty: no global cache */
  uint16_t WS_Global_Cache_Port;    /* default 443 */
  char* WS_Global_Cache_Pair;       /* 0..4096 */
  char* logpath;                    /* empty: the process's standard error */
};

/* The defaults of the block, texts null (null reads as the default text). */
void zylfs_ws_params_defaults(struct zylfs_ws_params* p);

#ifdef __cplusplus
}
#endif

#endif
