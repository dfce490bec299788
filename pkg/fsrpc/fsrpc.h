// The NFS module's client part: the embedded client library in the cloud-side
// role, reached through plain functions (zero-terminated texts, integers,
// pointers to records) so that the cache layer and the host adapter need
// nothing of the client library's types.
//
// ZylFlowInit starts the main client (and the global-cache client when one
// is configured) once per process. Every other call makes its remote call
// through the main client and repeats a failed attempt within the retry
// budget (SetZylfsTimeout, seconds): the first attempt at once, a pause of
// Timing::retryInterval after each failed one, "Transport Layer Timeout" and
// 10006 once the budget is spent; a budget of 0 makes one attempt, a
// negative one answers a fixed code without a call. The budget is measured
// on the steady clock from the call's start, attempts included, and an
// attempt waits for the on-prem side's first answer until the budget ends
// but one call tick at least: a call that gets no answer ends within the
// budget and one tick, whatever the pause.
//
// Listings come back through the callback registered with set_readdircb,
// called on the thread of the Readdir call.
//
// Threads: every call may run on any host thread, many at once. The clients
// are made once by ZylFlowInit and read without a lock afterwards.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zylrpc {
struct FileInfo;
}
namespace clib {
class Client;
struct GetfileProgress;
}

namespace fsrpc {

// One listed entry handed to the listing callback.
struct StatLink {
  char* name = nullptr;
  struct stat st {};
  char* targetlink = nullptr;  // empty when the entry is no symbolic link
};

// The answer of Readlink: a target owned by the caller (free it with free()).
struct MiniLink {
  char* link = nullptr;
  std::int32_t size = 0;
};

// A time as the cache layer hands it (a nanosecond field of 1073741823 asks
// for the current time).
struct Time64 {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
};

// The cache layer's listing callback: (directory, pass-through, snapshot
// flag, first entry, entry count). The entries and their texts are freed
// when it returns; it copies what it keeps.
using ReaddirCb = void (*)(const char* dirname, const char* passthrough, int snapshot, StatLink* list, int count);

// The waits of the client part; tests shorten them.
struct Timing {
  // Pause after a failed attempt (cut short where the budget ends).
  std::chrono::milliseconds retryInterval{std::chrono::seconds(60)};
  // Bound of ZylFlowInit's wait for a client's readiness (0: none).
  std::chrono::milliseconds readyWait{0};
  // Pause of ZylFlowInit after the clients are ready.
  std::chrono::milliseconds settle{std::chrono::seconds(180)};
  // The clients' call expiry tick (a call without any part for two ticks
  // fails).
  std::chrono::milliseconds callTick{std::chrono::seconds(120)};
  // The clients' run-loop period (redial and ping).
  std::chrono::milliseconds loopTick{std::chrono::seconds(1)};
};
// Takes effect for clients made afterwards and for calls started afterwards.
void SetTiming(const Timing& t);
Timing GetTiming();

// ---- start and settings --------------------------------------------------------

// Starts the clients; 0 once they run, -1 on a start failure. Installs no
// signal handler.
std::int32_t ZylFlowInit(const char* url, const char* port, const char* pair, const char* debugurl,
                         const char* debugport, unsigned char vpn, std::int64_t max_ch_cap,
                         const char* global_cache_url, const char* global_cache_port, const char* global_cache_pair,
                         const char* logpath);
void SetZylfsTimeout(std::int64_t timeout);
std::int64_t ZylfsTimeout();
// Sends the process log to path (created with mode 0644, appended to); on an
// open failure the log stays where it was.
void SetLogpath(const char* path);

// ---- the retry family -------------------------------------------------------------

// progress (may be null) is handed to every attempt's GetfileAsync.
std::int64_t Getfile(const char* name, const char* dst, unsigned char pub,
                     const clib::GetfileProgress* progress = nullptr);
std::int64_t Putfile(const char* name, const char* dst, std::int64_t* id);
// A listing that a failure ended answers its code (-1 for a reply error)
// and is not handed to the callback; a mount point's listing (30000) is.
std::int64_t Readdir(const char* name, const char* passthrough, int snapshot);
std::int64_t GetAttribute(const char* name, struct stat* a, const char* targetlink);
std::int64_t Ftruncate(const char* name, std::uint64_t size);
std::int64_t Fchmod(const char* name, std::uint64_t mode);
std::int64_t Utimes(const char* name, Time64 atime, Time64 mtime);
std::int64_t Rename(const char* src, const char* dst);
std::int64_t Unlink(const char* name);
std::int64_t Readlink(const char* name, MiniLink* a);
std::int64_t GetAutofs(const char* name);
std::int64_t Logpath(const char* name);
std::int64_t LockFile(const char* name, int openflags, int fcntl_comm, struct flock* lock_args, int fd_local,
                      int* fd_remote);
std::int64_t CloseFD(int fd_local);
std::int64_t StreamWrite(std::int64_t id, const char* src, int size, std::int64_t offset);
std::int64_t Mkdir(const char* localname, const char* name);
// One attempt, no retry: 0, -1 when the client is absent, not ready or
// the operation failed, or the code of a stream that the on-prem side did
// not take whole.
std::int64_t CloseStream(std::int64_t id, const char* path);

// ---- listing callback -----------------------------------------------------------

void set_readdircb(ReaddirCb cb);
// Calls the registered callback with the same values; 0 in every case.
int Readdir_client_cb(const char* dirname, const char* passthrough, int snapshot, StatLink* list, int count);

// ---- helpers ----------------------------------------------------------------------

// Fills st from a received description: every field zero, then st_nlink 1,
// the size, device, inode, mode, owner, group, access and modification times
// from the description's stat image, the change time = the modification
// time's seconds. A description without a stat image gives the size, the
// mode from its mode word and the modification time.
void copyAttrib(const zylrpc::FileInfo& fi, struct stat* st);

// The first port from start on (start .. start+999) that a TCP listener on
// all addresses can take; the error text otherwise.
std::optional<int> getOpenPort(int start, std::string* err = nullptr);

// For tests: the clients as made by ZylFlowInit (null before), the count
// of failed global-cache fetches, and a reset of the process state.
std::shared_ptr<clib::Client> MainClient();
std::shared_ptr<clib::Client> GlobalCacheClient();
std::uint32_t GlobalCacheErrors();
// Installs clients made elsewhere (tests); null clears.
void SetClientsForTest(std::shared_ptr<clib::Client> main, std::shared_ptr<clib::Client> global);
// Stops the clients that ZylFlowInit started (their loops return instead of
// ending the process), waits for their loops and forgets them.
void StopForTest();

}  // namespace fsrpc
