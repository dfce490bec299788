#include "fsal/cache/locks.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fsal/cache/store.h"
#include "fsal/cache/helpers.h"
#include "pkg/util/zerr/error.h"

namespace cache {

namespace {

using namespace detail;

constexpr int kLogDebug = 7;
constexpr int kLogFullDebug = 9;

// The on-prem open-file-description lock commands.
constexpr int kOfdGetLk = 36;
constexpr int kOfdSetLk = 37;

struct User {
  const void* state;
  std::string openKey;
};

// One object's slot and the states that used it. mu is held across a
// request and the update of the slot, and across a release, so that two
// requests on one object, or a request and a close, never interleave.
struct Slot {
  std::mutex mu;
  int slot = 0;
  std::vector<User> users;
};

}  // namespace

// One export's objects by handle key.
class LockTable {
 public:
  // The object's entry (made when missing), with its mutex held. An entry
  // dropped while this thread waited for it is not used: the current one is
  // taken instead.
  std::pair<std::shared_ptr<Slot>, std::unique_lock<std::mutex>> Acquire(std::string_view key) {
    for (;;) {
      std::shared_ptr<Slot> s;
      {
        std::lock_guard lk(mu_);
        auto& e = map_[std::string(key)];
        if (!e) e = std::make_shared<Slot>();
        s = e;
      }
      std::unique_lock held(s->mu);
      if (Find(key) == s) return {std::move(s), std::move(held)};
    }
  }
  std::shared_ptr<Slot> Find(std::string_view key) {
    std::lock_guard lk(mu_);
    auto it = map_.find(std::string(key));
    return it == map_.end() ? nullptr : it->second;
  }
  // Drops the entry when nothing is held in it (called with s->mu held).
  void DropIfIdle(std::string_view key, const std::shared_ptr<Slot>& s) {
    if (s->slot != 0 || !s->users.empty()) return;
    std::lock_guard lk(mu_);
    auto it = map_.find(std::string(key));
    if (it != map_.end() && it->second == s) map_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> map_;
};

std::shared_ptr<LockTable> NewLockTable() { return std::make_shared<LockTable>(); }

namespace {

// Releases the on-prem file of the slot (s->mu held).
void releaseSlot(Export& ex, Slot& s) {
  if (s.slot > 0 && ex.ops.closefd) {
    int r = ex.ops.closefd(s.slot);
    if (r != 0) Log(kLogError, fmt::format("Could not release lock slot {}, error : {}", s.slot, r));
  }
  s.slot = 0;
}

void fill(LockRange* out, const struct flock& fl) {
  if (!out) return;
  out->type = fl.l_type == F_RDLCK ? kLockRead : fl.l_type == F_WRLCK ? kLockWrite : kLockNone;
  out->start = static_cast<std::uint64_t>(fl.l_start);
  out->length = static_cast<std::uint64_t>(fl.l_len);
}

}  // namespace

LockResult LockOp(Export& ex, const char* path, const LockCall& c) {
  const Params& p = ex.params;
  if (!p.Enable_Cache || !p.Sync_Enable || !p.Download_Enable || !ex.ops.lock) return {};
  auto e = ResolvedPath(ex, path, nullptr);
  if (!e || e->empty()) return {};
  std::string parent = parentOf(*e);
  if (!HasMarker(ex, parent, kMarkerSync) || !HasMarker(ex, parent, kMarkerWriteBack) || Filtered(ex, *e, 1) != 0)
    return {};

  Log(kLogFullDebug,
      fmt::format("Locking: op:{} type:{} start:{} length:{} ", c.op, c.req.type, c.req.start, c.req.length));

  int cmd;
  if (c.op == kLockTest) {
    cmd = kOfdGetLk;
  } else if (c.op == kLockSet || c.op == kLockRelease) {
    if (!c.state) {
      Log(kLogError, "Non TEST operation with NULL state");
      return {LockResult::kErrno, EINVAL};
    }
    cmd = kOfdSetLk;
  } else {
    Log(kLogDebug, "ERROR: Lock operation requested was not TEST, READ, or WRITE.");
    return {LockResult::kMajor, kMajorNotSupported};
  }

  struct flock fl {};
  if (c.op == kLockRelease) {
    fl.l_type = F_UNLCK;
  } else if (c.req.type == kLockRead) {
    fl.l_type = F_RDLCK;
  } else if (c.req.type == kLockWrite) {
    fl.l_type = F_WRLCK;
  } else {
    Log(kLogDebug, "ERROR: The requested lock type was not read or write.");
    return {LockResult::kMajor, kMajorNotSupported};
  }
  if (static_cast<std::int64_t>(c.req.length) < 0) {
    Log(kLogError, fmt::format("The requested lock length is out of range- lock_args.l_len({})", c.req.length));
    return {LockResult::kMajor, kMajorBadRange};
  }
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(c.req.start);
  fl.l_len = static_cast<off_t>(c.req.length);
  fl.l_pid = 0;

  auto [s, held] = ex.locks->Acquire(c.key);
  // A call that fails before the on-prem side answered reports no slot:
  // the object keeps the one it had, so that its close still releases it.
  int got = -1;
  int r = ex.ops.lock(e->c_str(), kLockOpenFlags, cmd, &fl, s->slot, &got);
  if (got >= 0) s->slot = got;
  if (s->slot > 0 && c.state) {
    auto used = std::find_if(s->users.begin(), s->users.end(), [&](const User& u) { return u.state == c.state; });
    if (used == s->users.end()) s->users.push_back({c.state, std::string(c.openKey)});
  }

  LockResult result{LockResult::kErrno, r};
  if (r != 0 && c.op != kLockRelease) {
    Log(kLogDebug, fmt::format("fcntl returned {} {}", r, zerr::ErrnoText(r)));
    if (c.conflict) {
      got = -1;
      int q = ex.ops.lock(e->c_str(), kQueryOpenFlags, kOfdGetLk, &fl, s->slot, &got);
      if (got >= 0) s->slot = got;
      if (q != 0) {
        Log(kLogError, "After failing a lock request, I couldn't even get the details of who owns the lock.");
        result = {LockResult::kErrno, q};
      } else {
        fill(c.conflict, fl);
      }
    }
  } else if (c.op == kLockTest && fl.l_type != F_UNLCK) {
    // The range is held on the on-prem side. The host reports a test's
    // conflict only from a refusal, so the answer is the one a refused lock
    // gets, with the holder's range.
    fill(c.conflict, fl);
    result = {LockResult::kErrno, EAGAIN};
  } else if (c.conflict) {
    *c.conflict = LockRange{};
  }
  // A slot that no state holds (a test without a state) has nobody whose
  // close would release it: it is released now.
  if (s->users.empty()) releaseSlot(ex, *s);
  ex.locks->DropIfIdle(c.key, s);
  return result;
}

void LockStateClosed(Export& ex, std::string_view key, const void* state, std::string_view stateKey) {
  std::shared_ptr<Slot> s = ex.locks->Find(key);
  if (!s) return;
  std::lock_guard lk(s->mu);
  auto gone = [&](const User& u) { return u.state == state || (!stateKey.empty() && u.openKey == stateKey); };
  size_t before = s->users.size();
  std::erase_if(s->users, gone);
  if (s->users.size() == before) return;  // not a user: another client's close
  if (s->users.empty()) releaseSlot(ex, *s);
  ex.locks->DropIfIdle(key, s);
}

int LockSlotOf(const Export& ex, std::string_view key) {
  std::shared_ptr<Slot> s = ex.locks->Find(key);
  if (!s) return 0;
  std::lock_guard lk(s->mu);
  return s->slot;
}

}  // namespace cache
