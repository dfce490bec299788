// Record locks under lock sync: a byte-range lock that an NFS client takes
// on a cached file is taken on the on-prem file instead, through the
// export's remote lock operation, so that programs on both sides see each
// other's locks. The on-prem side keeps the file it locked open in a lock
// slot; one slot serves one host object (all its locks live in one on-prem
// open file description) and is released when the last state that used it
// is closed, so the close of one client never drops another's locks.
// A lock test that finds an on-prem holder answers EAGAIN with the
// holder's range: the host reports a test's conflict only from a refusal.
#pragma once

#include <cstdint>
#include <string_view>

#include "fsal/cache/context.h"

namespace cache {

// The host's lock operations and lock types.
enum LockOperation { kLockTest = 0, kLockSet = 1, kLockBlocking = 2, kLockRelease = 3, kLockCancel = 4 };
enum LockKind { kLockRead = 0, kLockWrite = 1, kLockNone = 2 };

struct LockRange {
  int type = kLockNone;
  std::uint64_t start = 0;
  std::uint64_t length = 0;  // 0: to the end of the file
};

// What the host answers: the VFS layer handles the request (local), or the
// status {posix2fsal_error(code), code} (errno, 0 is success), or the status
// {code, 0} (major: a host status code).
struct LockResult {
  enum Kind { kLocal, kErrno, kMajor } kind = kLocal;
  int code = 0;
  friend bool operator==(const LockResult&, const LockResult&) = default;
};

// The host's major codes answered without a remote call.
inline constexpr int kMajorNotSupported = 10004;
inline constexpr int kMajorBadRange = 10042;

// The open flags of a forwarded request (read-write, create, synchronous
// writes) and of the holder query after a refusal (read-write).
inline constexpr int kLockOpenFlags = 0x101042;
inline constexpr int kQueryOpenFlags = 2;

// One request. key names the host object (its handle key); state is the
// request's state (null: none) and openKey, for a lock state, the key of the
// open state it belongs to, so that closing that open state also ends the
// lock state's use of the slot.
struct LockCall {
  std::string_view key;
  const void* state = nullptr;
  std::string_view openKey;
  int op = kLockTest;
  LockRange req;
  LockRange* conflict = nullptr;  // may be null
};

// lock_op2 of the object at the local path.
LockResult LockOp(Export& ex, const char* path, const LockCall& c);

// The close of a state (an open state or a lock state; stateKey is its own
// key): it no longer uses the object's slot, nor do lock states of that open
// state. The last user's close releases the slot on the on-prem side.
void LockStateClosed(Export& ex, std::string_view key, const void* state, std::string_view stateKey);

// The object's slot (0: none); for tests.
int LockSlotOf(const Export& ex, std::string_view key);

}  // namespace cache
