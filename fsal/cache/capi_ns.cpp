#include "fsal/cache/capi_ns.h"

#include <string_view>

#include "fsal/cache/capi_export.h"
#include "fsal/cache/locks.h"
#include "fsal/cache/namespace.h"

namespace {

std::string_view bytes(const void* p, size_t n) {
  return p ? std::string_view(static_cast<const char*>(p), n) : std::string_view();
}

}  // namespace

extern "C" {

int zylfs_within_export(zylfs_export* ex, const char* dir, const char* name) {
  return cache::WithinExport(*ex->ex, dir, name) ? 1 : 0;
}

int zylfs_new_name_refusal(zylfs_export* ex, const char* dir, const char* name, int is_dir) {
  return cache::NewNameRefusal(*ex->ex, dir, name, is_dir != 0);
}

void zylfs_after_unlink(zylfs_export* ex, const char* dir, const char* name) { cache::AfterUnlink(*ex->ex, dir, name); }

void zylfs_after_mkdir(zylfs_export* ex, const char* dir, const char* name) { cache::AfterMkdir(*ex->ex, dir, name); }

void zylfs_after_mknode(zylfs_export* ex, const char* dir, const char* name) { cache::AfterMknode(*ex->ex, dir, name); }

void zylfs_after_link_made(zylfs_export* ex, const char* dir, const char* name, int hard) {
  cache::AfterLinkMade(*ex->ex, dir, name, hard != 0);
}

int zylfs_before_rename(zylfs_export* ex, const char* olddir, const char* oldname, const char* newdir,
                        const char* newname) {
  return cache::BeforeRename(*ex->ex, olddir, oldname, newdir, newname);
}

void zylfs_after_rename(zylfs_export* ex, const char* olddir, const char* oldname, const char* newdir,
                        const char* newname) {
  cache::AfterRename(*ex->ex, olddir, oldname, newdir, newname);
}

int zylfs_before_setattr(zylfs_export* ex, const char* path) { return cache::BeforeSetattr(*ex->ex, path); }

void zylfs_after_setattr(zylfs_export* ex, const char* path, uint64_t mask, uint64_t size, uint32_t mode,
                         int symlink, int with_state) {
  cache::AfterSetattr(*ex->ex, path,
                      {.mask = mask, .size = size, .mode = mode, .symlink = symlink != 0, .state = with_state != 0});
}

int zylfs_lock_op(zylfs_export* ex, const char* path, const void* key, size_t key_len, const void* state,
                  const void* open_key, size_t open_key_len, int op, const struct zylfs_lock_range* req,
                  struct zylfs_lock_range* conflict, int* code) {
  cache::LockRange c;
  cache::LockCall call;
  call.key = bytes(key, key_len);
  call.state = state;
  call.openKey = bytes(open_key, open_key_len);
  call.op = op;
  call.req = {req->type, req->start, req->length};
  if (conflict) c = {conflict->type, conflict->start, conflict->length};
  call.conflict = conflict ? &c : nullptr;
  cache::LockResult r = cache::LockOp(*ex->ex, path, call);
  if (r.kind == cache::LockResult::kLocal) return 0;
  if (conflict) *conflict = {c.type, c.start, c.length};
  *code = r.code;
  return r.kind == cache::LockResult::kErrno ? 1 : 2;
}

void zylfs_lock_state_closed(zylfs_export* ex, const void* key, size_t key_len, const void* state,
                             const void* state_key, size_t state_key_len) {
  cache::LockStateClosed(*ex->ex, bytes(key, key_len), state, bytes(state_key, state_key_len));
}

}  // extern "C"
