// The remote transport bridge between the cache layer and the client part:
// the process-wide "WS" settings, and the table of remote operations that
// each export's context carries. Every entry puts the remote root
// (remote_repo_path) and one "/" in front of the cache layer's path and
// calls one function of the client part (pkg/fsrpc). The bridge holds no
// connection and does no retrying of its own.
//
// Threads: the settings are written once, by the first export creation,
// and read without a lock afterwards; the entries run on any host thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fsal/zylws/params.h"
#include "pkg/fsrpc/fsrpc.h"

namespace zylws {

// The process-wide settings, parsed from the "WS" block.
struct Settings {
  std::uint32_t Retry_SleepTime = 10;
  std::string Srv_Addr = "localhost";
  std::string remote_repo_path;
  std::uint16_t WS_Port = 443;
  std::string WS_Pair;
  bool Use_Privileged_Client_Port = true;
  bool VPN = false;
  std::uint16_t max_ch_cap = 10;
  std::string Srv_Global_Cache_Addr;
  std::uint16_t WS_Global_Cache_Port = 443;
  std::string WS_Global_Cache_Pair;
  std::string logpath;

  static Settings From(const zylfs_ws_params& p);
};

// The listing request of position 10.
struct ReaddirReq {
  const char* path = nullptr;
  std::uint32_t snapshot = 0;
};

// The remote operations of one export. Positions 7, 8 and 9 hold nothing;
// a caller tests an entry before calling it. Results are the client part's
// codes (0 success, the on-prem codes, 10006 when the budget ran out, -1
// without code); getattr and readdir give the absolute value.
struct RemoteOps {
  int (*getattr)(const char* unused, const char* path, struct stat* st, char* linkbuf, void* unused2) = nullptr;
  int (*getattr2)(const char* unused, const char* path, struct stat* st, char* linkbuf, void* unused2) = nullptr;
  int (*ftruncate)(const char* path, std::uint64_t size) = nullptr;
  int (*fchmod)(const char* path, std::uint64_t mode) = nullptr;
  int (*utimes)(const char* path, const fsrpc::Time64* times) = nullptr;  // access, modification
  int (*rename)(const char* from, const char* to) = nullptr;
  int (*unlink)(const char* path) = nullptr;
  void* unused7 = nullptr;
  void* unused8 = nullptr;
  void* unused9 = nullptr;
  int (*readdir)(void* unused, const ReaddirReq* req, void* unused2) = nullptr;
  int (*readlink)(const char* path, char* buf, std::size_t len) = nullptr;
  // progress: null, or a clib::GetfileProgress that hears of the first
  // answer and of each block written.
  int (*getfile)(const char* path, const char* dst, void* progress, int pub) = nullptr;
  int (*putfile)(const char* src, const char* path, std::int64_t* id) = nullptr;
  int (*lock)(const char* path, int openflags, int cmd, struct flock* lk, int fd_local, int* fd_remote) = nullptr;
  int (*closefd)(int fd_local) = nullptr;
  int (*closestream)(std::int64_t id, const char* local) = nullptr;
  int (*write)(std::int64_t id, const char* buf, std::int32_t count, std::int64_t off) = nullptr;
};

// First call only: copies the block into the process-wide settings; 0, or
// 22 when the adapter reports a parse error (parseError non-zero). Later
// calls answer 0 and change nothing.
int ws_init_config(const zylfs_ws_params* p, int parseError);
// The settings (defaults before ws_init_config).
const Settings& ws_settings();
// SetZylfsTimeout with the value widened, sign kept.
void ws_set_timeout(std::int32_t seconds);
// Fills the table, then ws_init: the result of ws_init.
int ws_init_ops(RemoteOps& ops);
// Only fills the table.
void FillOps(RemoteOps& ops);
// First call only: starts the client part (ZylFlowInit with the settings,
// the debug API on 127.0.0.1 from port 12000); later calls answer 0.
int ws_init();
int ws_mkdir(const char* localdir, const char* path);
int ws_logpath(const char* path);
const char* ws_get_remote_repo_path();
int ws_get_autofs(const char* path);
void ws_set_logpath(const char* path);

// remote_repo_path + "/" + path; nullopt when that is PATH_MAX bytes or
// longer (the entries then answer ENAMETOOLONG without a call).
std::optional<std::string> RemotePath(const char* path);

// For tests: forget the settings and the start, so that the next
// ws_init_config and ws_init act as the first.
void ResetForTest();

}  // namespace zylws
