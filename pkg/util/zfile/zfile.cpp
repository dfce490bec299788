#include "pkg/util/zfile/zfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace zfile {

int ReadFd(int fd, std::string& out, std::size_t limit) {
  const std::size_t start = out.size();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() - start > limit) return 0;
  }
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

zerr::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zerr::Fail(zerr::Error::Path("open", path, errno));
  std::string out;
  int e = ReadFd(fd, out);
  ::close(fd);
  if (e != 0) return zerr::Fail(zerr::Error::Path("read", path, e));
  return out;
}

std::string WriteNewInput(std::string_view content, uid_t uid, gid_t gid, NewFileFailure& failure) {
  for (int attempt = 0;; ++attempt) {
    std::uint32_t rnd = 0;
    if (::getrandom(&rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
      failure = {"random", "", errno};
      return {};
    }
    std::string path = fmt::format("/tmp/input_{}_{:08x}", static_cast<long long>(std::time(nullptr)), rnd);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST && attempt < 8) continue;
    auto fail = [&](const char* op, int e) {
      if (fd >= 0) {
        ::close(fd);
        ::unlink(path.c_str());
      }
      failure = {op, path, e};
      return std::string();
    };
    if (fd < 0) return fail("open", errno);
    if ((uid != ::geteuid() || gid != ::getegid()) && ::fchown(fd, uid, gid) != 0) return fail("chown", errno);
    if (int e = WriteAll(fd, content); e != 0) return fail("write", e);
    if (::close(fd) != 0) {
      int e = errno;
      fd = -1;
      ::unlink(path.c_str());
      failure = {"close", path, e};
      return {};
    }
    return path;
  }
}

int Close(int fd) {
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return -1;
}

}  // namespace zfile
