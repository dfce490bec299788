#include "pkg/util/zfile/zfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

zerr::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zerr::Fail(zerr::Error::Path("open", path, errno));
  std::string out;
  int e = ReadFd(fd, out);
  ::close(fd);
  if (e != 0) return zerr::Fail(zerr::Error::Path("read", path, e));
  return out;
}

}  // namespace zfile
