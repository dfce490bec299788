#include "pkg/zylsnap/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/util/zpath/zpath.h"

namespace zylsnap {

std::string CleanPath(std::string_view p) { return zpath::Clean(p); }

std::string JoinPath(std::initializer_list<std::string_view> parts) { return zpath::Join(parts); }

std::string DirPath(std::string_view p) { return zpath::Dir(p); }

bool IsPathElement(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool Within(std::string_view root, std::string_view p) {
  if (root == ".") return !p.empty() && p[0] != '/' && p != ".." && p.substr(0, 3) != "../";
  if (p == root) return true;
  if (root == "/") return !p.empty() && p[0] == '/';
  return p.size() > root.size() && p.substr(0, root.size()) == root && p[root.size()] == '/';
}

std::vector<std::string> ElementsBelow(std::string_view root, std::string_view p) {
  std::string_view rest = p;
  if (root != "." && p.size() >= root.size()) rest = p.substr(root.size());
  if (root == "." && rest == ".") rest = "";
  std::vector<std::string> out;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    if (j > i) out.emplace_back(rest.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

zerr::Result<int> OpenDirBelow(int dirfd, const std::vector<std::string>& elems, bool create) {
  int fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(zerr::Error::Sys(errno));
  for (const auto& e : elems) {
    if (create && ::mkdirat(fd, e.c_str(), 0755) != 0 && errno != EEXIST) {
      int err = errno;
      ::close(fd);
      return std::unexpected(zerr::Error::Path("mkdir", e, err));
    }
    int next = ::openat(fd, e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(fd);
    if (next < 0) return std::unexpected(zerr::Error::Path("open", e, err));
    fd = next;
  }
  return fd;
}

}  // namespace zylsnap
