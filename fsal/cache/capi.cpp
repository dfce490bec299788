#include "fsal/cache/capi.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <memory>

#include "fsal/cache/capi_export.h"
#include "fsal/cache/context.h"
#include "fsal/cache/fetch.h"
#include "fsal/cache/listing.h"
#include "fsal/cache/lookup.h"
#include "fsal/cache/store.h"
#include "fsal/cache/writeback.h"
#include "fsal/zylws/bridge.h"

// Helpers of the C interface below, with C++ linkage.
namespace {
// A cache result as the host takes it: a record lock that another process
// holds is -1, as the host has always answered it.
int hostResult(int r) { return r == cache::kLockNotGranted ? -1 : r; }

// The entry path of a local path, or nullopt (logged by the resolver's
// callers; here nothing is written back for a path outside the tree).
std::optional<std::string> entryOf(zylfs_export* ex, const char* path) {
  if (!ex || !ex->ex->Enabled() || !path) return std::nullopt;
  auto e = cache::ResolvedPath(*ex->ex, path, nullptr);
  if (!e || e->empty()) return std::nullopt;
  return e;
}
}  // namespace

extern "C" {

void zylfs_cache_params_defaults(struct zylfs_cache_params* p) {
  *p = {};
  p->Enable_Cache = true;
  p->Local_UserId = 1000;
  p->Local_GroupId = 1000;
  p->Zylfs_Timeout = 900;
}

zylfs_export* zylfs_export_new(const struct zylfs_cache_params* p) {
  auto* e = new zylfs_export;
  e->ex = p ? cache::NewExport(*p) : cache::NewExport(cache::Params{.Enable_Cache = false});
  return e;
}

void zylfs_export_free(zylfs_export* ex) {
  if (!ex) return;
  cache::WaitExportFetches(*ex->ex);
  // A journal that still waits goes on being retried.
  cache::RetireExport(std::move(ex->ex));
  delete ex;
}

void zylfs_writeback_unload(void) { cache::StopRetiredWriteBacks(); }

int zylfs_export_enabled(const zylfs_export* ex) { return ex && ex->ex->Enabled() ? 1 : 0; }

int32_t zylfs_export_timeout(const zylfs_export* ex) { return ex ? ex->ex->params.Zylfs_Timeout : 900; }

const char* zylfs_export_data_root(const zylfs_export* ex) { return ex ? ex->ex->dataRoot.c_str() : ""; }

int zylfs_ws_init_config(const struct zylfs_ws_params* p, int parse_error) {
  return zylws::ws_init_config(p, parse_error);
}

void zylfs_ws_set_timeout(int32_t seconds) { zylws::ws_set_timeout(seconds); }

void zylfs_register_readdir_cb(void) { cache::RegisterListing(); }

int zylfs_init_cache(zylfs_export* ex) {
  int r = cache::InitCache(*ex->ex);
  return r != 0 ? r : cache::OpenWriteBack(*ex->ex);
}

int zylfs_start_transport(zylfs_export* ex) {
  int r = zylws::ws_init_ops(ex->ex->ops);
  if (r == 0) cache::EnableListing(*ex->ex);
  return r;
}

static_assert(cache::kLockNotGranted == ZYLFS_LOCK_NOT_GRANTED);

int zylfs_readdir_check(zylfs_export* ex, const char* path) { return cache::ReaddirCheck(*ex->ex, path); }

int zylfs_lookup_export_root(zylfs_export* ex, const char* path) {
  return hostResult(cache::LookupExportRoot(*ex->ex, path));
}

int zylfs_lookup(zylfs_export* ex, const char* dir, const char* name) {
  return hostResult(cache::LookupName(*ex->ex, dir, name));
}

int zylfs_getattr_check(zylfs_export* ex, const char* path) { return cache::GetattrCheck(*ex->ex, path); }

int zylfs_ensure_cached(zylfs_export* ex, const char* path, int create_like, int* write_through) {
  return cache::EnsureCached(*ex->ex, path, create_like != 0, write_through);
}

int zylfs_fetches_listed(void) { return cache::FetchesListed() ? 1 : 0; }

int zylfs_fetch_wait(zylfs_export* ex, const char* path, uint64_t end) {
  if (!ex || !path || !cache::FetchesListed() || !ex->ex->Enabled()) return 0;
  auto e = cache::ResolvedPath(*ex->ex, path, nullptr);
  if (!e || e->empty()) return 0;
  std::int64_t until = end > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(end);
  return cache::WaitFetched(*ex->ex, *e, until);
}

int zylfs_open_refusal(int r) {
  if (r == -5 || r == -10006 || r == -ENAMETOOLONG) return r;
  if (r == ZYLFS_LOCK_NOT_GRANTED) return -EAGAIN;
  return 0;
}

int zylfs_open_create_like(uint32_t openflags) { return cache::CreateLike(openflags) ? 1 : 0; }

void zylfs_writeback_start(zylfs_export* ex, uint32_t retry_ms) {
  cache::StartWriteBackRetry(*ex->ex, std::chrono::milliseconds(retry_ms));
}

int zylfs_after_open(zylfs_export* ex, const char* path, uint32_t openflags, int no_create, int with_state,
                     int64_t* stream) {
  if (stream) *stream = 0;
  auto e = entryOf(ex, path);
  if (!e) return 0;
  bool writeOrTrunc = (openflags & (cache::kOpenWrite | cache::kOpenTrunc)) != 0;
  return cache::OpenForWrite(*ex->ex, *e, no_create != 0, writeOrTrunc, with_state != 0, stream);
}

int zylfs_close_write(zylfs_export* ex, const char* path, int64_t stream, int changed) {
  auto e = entryOf(ex, path);
  if (e) (void)cache::WaitFetched(*ex->ex, *e, -1);  // the whole content, or none of it is sent
  return e ? cache::CloseAfterWrite(*ex->ex, *e, stream, changed != 0) : 0;
}

void zylfs_stream_write(zylfs_export* ex, int64_t stream, const struct iovec* iov, int iov_count, size_t amount,
                        uint64_t offset) {
  if (!ex || stream <= 0 || iov_count < 0) return;
  cache::ForwardWrite(*ex->ex, stream, std::span<const iovec>(iov, static_cast<size_t>(iov_count)), amount,
                      static_cast<std::int64_t>(offset));
}

void zylfs_mark_dirty(zylfs_export* ex, const char* path) {
  if (auto e = entryOf(ex, path)) cache::MarkDirty(*ex->ex, *e);
}

int zylfs_writeback_dirty(zylfs_export* ex, const char* path) {
  auto e = entryOf(ex, path);
  if (e) (void)cache::WaitFetched(*ex->ex, *e, -1);
  return e ? cache::WriteBackDirty(*ex->ex, *e) : 0;
}

int zylfs_commit_write(zylfs_export* ex, const char* path) {
  auto e = entryOf(ex, path);
  if (e) (void)cache::WaitFetched(*ex->ex, *e, -1);
  return e ? cache::CommitWrite(*ex->ex, *e) : 0;
}

int zylfs_stable_write(zylfs_export* ex, const char* path) {
  auto e = entryOf(ex, path);
  return e ? cache::StableWrite(*ex->ex, *e) : 0;
}

int zylfs_pending_writeback(zylfs_export* ex, const char* path) {
  auto e = entryOf(ex, path);
  return e && cache::PendingWriteBack(*ex->ex, *e) ? 1 : 0;
}

void zylfs_set_log_sink(void (*sink)(int level, const char* line)) {
  if (!sink) {
    cache::SetLogSink(nullptr);
    return;
  }
  cache::SetLogSink([sink](int level, std::string_view line) { sink(level, std::string(line).c_str()); });
}

void zylfs_set_file_log(int on) { cache::SetFileLog(on != 0); }

}  // extern "C"
