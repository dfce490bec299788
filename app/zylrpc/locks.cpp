// Record locks on files of the on-prem tree, held through the lock-slot table.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "app/zylrpc/fileops.h"
#include "app/zylrpc/service.h"
#include "pkg/util/util_os_error/os_error.h"
#include "pkg/util/zlog/log.h"

namespace zylrpc {

namespace {

using util_os_error::TryOSErrorCode;
using zerr::Error;

// One open file held by a slot. The slot and every request that works with
// the file each count as one use; whoever ends the last use closes the
// descriptor, so a CloseFD that empties a slot while a lock request still
// works with its file leaves the close to that request. The descriptor
// number never changes while the file is in use.
class LockedFile {
 public:
  LockedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LockedFile() {
    if (!closed_) ::close(fd_);
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // One more use; only while another use keeps the file open (the slot,
  // under the table's lock, or the caller's own).
  void Hold() { uses_.fetch_add(1, std::memory_order_relaxed); }
  // Ends one use. The last one closes the descriptor and returns true, with
  // the failure of the close in err.
  bool Release(Error& err) {
    if (uses_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    closed_ = true;
    if (::close(fd_) != 0) err = Error::Path("close", path_, errno);
    return true;
  }

 private:
  const int fd_;
  const std::string path_;
  std::atomic<int> uses_{1};  // the one who opened it
  bool closed_ = false;       // written by the last use only
};

// A use of a file for the length of a scope.
class FileUse {
 public:
  FileUse() = default;
  explicit FileUse(std::shared_ptr<LockedFile> f) : f_(std::move(f)) {}
  FileUse(FileUse&& o) noexcept : f_(std::move(o.f_)) {}
  FileUse& operator=(FileUse&& o) noexcept {
    End();
    f_ = std::move(o.f_);
    return *this;
  }
  ~FileUse() { End(); }
  explicit operator bool() const { return f_ != nullptr; }
  LockedFile* operator->() const { return f_.get(); }
  const std::shared_ptr<LockedFile>& file() const { return f_; }
  // Ends the use now: true when it closed the descriptor (err: the close's
  // failure).
  bool End(Error& err) {
    if (!f_) return false;
    bool closed = f_->Release(err);
    f_.reset();
    return closed;
  }

 private:
  void End() {
    Error err;
    if (End(err) && err) zlog::Printf("LockFile: {}", err.text());
  }
  std::shared_ptr<LockedFile> f_;
};

// The lock-slot table: slot n (1..1024) is element n-1. A file in a slot
// counts one use for the slot.
struct LockFD {
  std::mutex mu;
  std::array<std::shared_ptr<LockedFile>, kLockSlots> fd;
};
LockFD globalFD;

// Stores f in the lowest empty slot (with a use of its own); 0 when every
// slot is taken.
std::int64_t putLockFd(const std::shared_ptr<LockedFile>& f) {
  std::lock_guard lk(globalFD.mu);
  for (int i = 0; i < kLockSlots; ++i) {
    if (!globalFD.fd[static_cast<size_t>(i)]) {
      f->Hold();
      globalFD.fd[static_cast<size_t>(i)] = f;
      return i + 1;
    }
  }
  return 0;
}

// A use of the file in slot n, if any.
FileUse getLockFile(std::int64_t n) {
  if (n < 1 || n > kLockSlots) return {};
  std::lock_guard lk(globalFD.mu);
  auto& slot = globalFD.fd[static_cast<size_t>(n - 1)];
  if (!slot) return {};
  slot->Hold();
  return FileUse(slot);
}

// Empties slot n and hands over the slot's use of its file (only when it
// holds `only`, if that is given).
FileUse removeLockFile(std::int64_t n, const LockedFile* only = nullptr) {
  if (n < 1 || n > kLockSlots) return {};
  std::lock_guard lk(globalFD.mu);
  auto& slot = globalFD.fd[static_cast<size_t>(n - 1)];
  if (only && slot.get() != only) return {};
  return FileUse(std::exchange(slot, nullptr));
}

// Open flags a lock request may use: the access mode, create and synchronous
// writes (what the NFS module sends), large-file and close-on-exec.
constexpr std::int64_t kAllowedOpenFlags = O_ACCMODE | O_CREAT | O_SYNC | O_DSYNC | O_LARGEFILE | O_CLOEXEC;

std::string Octal(std::int64_t v) { return fmt::format("{:#o}", v); }

}  // namespace

int LockSlotsInUse() {
  std::lock_guard lk(globalFD.mu);
  int n = 0;
  for (const auto& f : globalFD.fd) n += f ? 1 : 0;
  return n;
}

void ResetLockSlotsForTest() {
  for (int n = 1; n <= kLockSlots; ++n) removeLockFile(n);
}

namespace impl {

zerr::Error LockFile(const Incoming& in, Outgoing& out) {
  const std::string& path = in.Message;
  LockArgs args;
  std::string_view text = in.Data ? std::string_view((*in.Data)[0].str()) : std::string_view{};
  if (auto err = zjson::Unmarshal(text, args)) {
    zlog::Printf("ERROR: LockFile: Json decode failed for {} : {}", path, err.text());
    return err;
  }
  auto refuse = [&](const std::string& why) {
    // Refused before anything is opened or locked: the caller's slot, if
    // any, stays as it was.
    zlog::Printf("ERROR: LockFile error locking file: {} : {}", path, why);
    out.Message = "ERROR: LockFile error locking file: " + path + " : " + why;
    out.Error = 22;
    out.Next = args.Fd_local;
    return zerr::Error{};
  };
  // Only the open-file-description lock commands: others could wait without
  // end (F_SETLKW, F_OFD_SETLKW) or are no lock calls at all.
  if (args.Fcntl_comm != kOfdGetLk && args.Fcntl_comm != kOfdSetLk)
    return refuse(fmt::format("fcntl command {} not allowed (only {} and {})", args.Fcntl_comm, kOfdGetLk, kOfdSetLk));
  if (!args.Lock_args) return refuse("no lock record");
  LockRecord& rec = *args.Lock_args;

  std::int64_t n = args.Fd_local;
  FileUse file = getLockFile(n);
  bool opened = false;
  if (!file) {
    auto openFail = [&](const std::string& why, std::int64_t code) {
      zlog::Printf("ERROR: LockFile error opening file: {} : {}", path, why);
      out.Message = "ERROR: LockFile error opening file: " + path + " : " + why;
      out.Error = code;
      out.Next = -1;
      return zerr::Error{};
    };
    if (args.Openflags < 0 || (args.Openflags & ~kAllowedOpenFlags) != 0)
      return openFail("open flags " + Octal(args.Openflags) + " not allowed", 22);
    int fd = ::open(path.c_str(), static_cast<int>(args.Openflags) | O_CLOEXEC, 0666);
    if (fd < 0) {
      Error err = Error::Path("open", path, errno);
      return openFail(err.text(), TryOSErrorCode(err));
    }
    file = FileUse(std::make_shared<LockedFile>(fd, path));
    n = putLockFd(file.file());
    if (n == 0) {
      // No slot: the descriptor could never be reached or closed again.
      file = FileUse();
      zlog::Printf("ERROR: LockFile error opening file: {} : all {} lock slots are taken", path, kLockSlots);
      out.Message = fmt::format("ERROR: LockFile error opening file: {} : all {} lock slots are taken", path, kLockSlots);
      out.Error = EMFILE;
      out.Next = 0;
      return {};
    }
    opened = true;
  }
  zlog::Printf("LockFile: {} cmd {} type {} fd {} slot {}", path, args.Fcntl_comm, rec.Type, file->fd(), n);

  struct flock fl {};
  fl.l_type = rec.Type;
  fl.l_whence = rec.Whence;
  fl.l_start = rec.Start;
  fl.l_len = rec.Len;
  fl.l_pid = rec.Pid;
  if (::fcntl(file->fd(), static_cast<int>(args.Fcntl_comm), &fl) != 0) {
    Error err = Error::Sys(errno);
    zlog::Printf("ERROR: LockFile error locking file: {} : {}", path, err.text());
    out.Message = "ERROR: LockFile error locking file: " + path + " : " + err.text();
    out.Error = TryOSErrorCode(err);
    out.Next = n;  // the file stays in its slot; CloseFD releases it
    return {};
  }
  rec.Type = fl.l_type;
  rec.Whence = fl.l_whence;
  rec.Start = fl.l_start;
  rec.Len = fl.l_len;
  rec.Pid = fl.l_pid;

  if (args.Fcntl_comm == kOfdSetLk && rec.Type == F_UNLCK && opened) {
    // A release on a file this request opened itself: nothing to keep.
    zlog::Printf("LockFile: release closes fd {} slot {}", file->fd(), n);
    // The slot's use and this request's end here; the last use closes.
    removeLockFile(n, file.file().get());
    file = FileUse();
    n = 0;
  }
  out.Data = zjson::Bytes(zjson::Marshal(rec));
  out.Error = 0;
  out.Next = n;
  return {};
}

zerr::Error CloseFD(const Incoming& in, Outgoing& out) {
  std::int64_t n = in.Next;
  if (n <= 0) return {};
  FileUse file = removeLockFile(n);
  if (!file) return {};
  zlog::Printf("CloseFD: {} {}\n", file->fd(), n);
  // The slot is empty now. A lock request still working with the file
  // keeps it open; the last use closes it.
  Error err;
  if (file.End(err) && err) {
    zlog::Printf("ERROR: CloseFD error {}", err.text());
    out.Message = "ERROR: CloseFD error " + err.text();
    out.Error = TryOSErrorCode(err);
    out.Next = 0;
  }
  return {};
}

}  // namespace impl
}  // namespace zylrpc
