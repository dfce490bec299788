/* The C boundary of the snapshot bridge: the request record that the cache
 * layer's snapshot routine takes, and the hook through which the NFS module
 * installs that routine. Usable from C and C++. */
#ifndef ZYLRPC_SNAPSHOT_C_H
#define ZYLRPC_SNAPSHOT_C_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sixteen NUL-terminated strings, in this order. */
struct Snapshot {
  char* mount_point;
  char* paths;
  char* upload_filter;
  char* download_filter;
  char* upload_depth;
  char* download_depth;
  char* sync_depth;
  char* hybrid_depth;
  char* upload_include;
  char* upload_exclude;
  char* download_include;
  char* download_exclude;
  char* hybrid_include;
  char* hybrid_exclude;
  char* reset_log_tag;
  char* stream_depth;
};

/* Size of the output and the error buffer handed to the routine. */
#define ZYL_SNAPSHOT_BUF_SIZE 131072

/* The routine's shape: request, size of each buffer, output buffer, error
 * buffer; it writes one NUL-terminated text into each buffer and returns 0
 * on success. */
typedef int (*zyl_snapshot_routine)(struct Snapshot* request, int size, char* out, char* err);

/* Installs the routine that OffpremRpc.Snapshot calls. Without one (the
 * default, or after NULL) a Snapshot request is answered with the error
 * "ERROR: Snapshot: no snapshot routine installed". */
void zyl_register_snapshot_routine(zyl_snapshot_routine fn);

/* The routine of the on-prem program (which installs it at start), which
 * makes no snapshot: it prints "create_snapshot_wrapper stubbed" and ends
 * the process with status 1. */
int zyl_snapshot_stub(struct Snapshot* request, int size, char* out, char* err);

#ifdef __cplusplus
}
#endif

#endif
