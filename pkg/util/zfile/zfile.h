// Whole-file reads for the small files the programs read at start or on
// demand (settings, policies, credential records), whole writes
// (WriteAll), a descriptor owner (Fd) and a close that is never repeated
// (Close). Not every descriptor of the code base goes through them: many are
// still closed with ::close where they were opened.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include "pkg/util/zerr/error.h"

namespace zfile {

// The file's bytes; an open or read failure names the path and the call.
zerr::Result<std::string> ReadFile(const std::string& path);

// Appends what an open descriptor still holds to `out`, retrying EINTR. The
// read stops once `out` has grown past `limit` bytes, so a caller that wants
// to refuse an oversized file compares the size with its limit afterwards.
// Returns 0, or the errno of the failed read. The descriptor stays open.
int ReadFd(int fd, std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Writes all of `data` to an open descriptor, going on after short writes and
// EINTR. Returns 0, or the errno of the failed write (EIO for a write that
// took nothing). The descriptor stays open.
int WriteAll(int fd, std::string_view data);

// Why WriteNewInput failed: the step ("random", "open", "chown", "write",
// "close"), the file (empty for "random") and the errno.
struct NewFileFailure {
  const char* op;
  std::string path;
  int err;
};

// Writes `content` to a new file /tmp/input_<seconds>_<random hex>: created
// exclusively, never through a link, mode 0600, given to uid:gid when they
// are not the process's own. Returns its path; on failure nothing is left
// behind and `failure` says which step failed.
std::string WriteNewInput(std::string_view content, uid_t uid, gid_t gid, NewFileFailure& failure);

// Closes fd, once. On Linux a close that fails with EINTR has released the
// descriptor all the same, and a second close could take one that another
// thread has just been given under the same number: it counts as done.
// Returns 0, or -1 with errno.
int Close(int fd);

// A descriptor, closed (once) however its owner goes; moves hand it on.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool ok() const noexcept { return fd_ >= 0; }
  // Closes the one held (unless it is fd itself), then holds fd.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0 && fd_ != fd) Close(fd_);
    fd_ = fd;
  }
  // Lets go of the descriptor without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace zfile
