#include "pkg/fsrpc/fsrpc.h"

#include <atomic>
#include <mutex>

#include "app/zylrpc/records.h"
#include "pkg/clib/client.h"

namespace fsrpc {

namespace {
std::mutex timingMu;
Timing timing;
std::atomic<std::int64_t> zylfsTimeout{900};
std::atomic<ReaddirCb> cb{nullptr};
}  // namespace

void SetTiming(const Timing& t) {
  std::lock_guard lk(timingMu);
  timing = t;
}
Timing GetTiming() {
  std::lock_guard lk(timingMu);
  return timing;
}

std::int32_t ZylFlowInit(const char*, const char*, const char*, const char*, const char*, unsigned char, std::int64_t,
                         const char*, const char*, const char*, const char*) {
  return -1;
}
void SetZylfsTimeout(std::int64_t t) { zylfsTimeout = t; }
std::int64_t ZylfsTimeout() { return zylfsTimeout; }
void SetLogpath(const char*) {}

std::int64_t Getfile(const char*, const char*, unsigned char) { return -1; }
std::int64_t Putfile(const char*, const char*, std::int64_t*) { return -1; }
std::int64_t Readdir(const char*, const char*, int) { return -1; }
std::int64_t GetAttribute(const char*, struct stat*, const char*) { return -1; }
std::int64_t Ftruncate(const char*, std::uint64_t) { return -1; }
std::int64_t Fchmod(const char*, std::uint64_t) { return -1; }
std::int64_t Utimes(const char*, Time64, Time64) { return -1; }
std::int64_t Rename(const char*, const char*) { return -1; }
std::int64_t Unlink(const char*) { return -1; }
std::int64_t Readlink(const char*, MiniLink*) { return -1; }
std::int64_t GetAutofs(const char*) { return -1; }
std::int64_t Logpath(const char*) { return -1; }
std::int64_t LockFile(const char*, int, int, struct flock*, int, int*) { return -1; }
std::int64_t CloseFD(int) { return -1; }
std::int64_t StreamWrite(std::int64_t, const char*, int, std::int64_t) { return -1; }
std::int64_t Mkdir(const char*, const char*) { return -1; }
std::int64_t CloseStream(std::int64_t, const char*) { return -1; }

void set_readdircb(ReaddirCb c) { cb = c; }
int Readdir_client_cb(const char* dirname, const char* passthrough, int snapshot, StatLink* list, int count) {
  if (auto c = cb.load()) c(dirname, passthrough, snapshot, list, count);
  return 0;
}

void copyAttrib(const zylrpc::FileInfo&, struct stat* st) { *st = {}; }
std::optional<int> getOpenPort(int, std::string*) { return std::nullopt; }

std::shared_ptr<clib::Client> MainClient() { return nullptr; }
std::shared_ptr<clib::Client> GlobalCacheClient() { return nullptr; }
std::uint32_t GlobalCacheErrors() { return 0; }
void SetClientsForTest(std::shared_ptr<clib::Client>, std::shared_ptr<clib::Client>) {}

}  // namespace fsrpc
