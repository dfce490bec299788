// Mounts and file flags that file-service tests use to make the system
// refuse an operation the way it does on a real tree: two tmpfs mounts (a
// rename between them fails with EXDEV), a read-only bind mount (EROFS) and
// an immutable file (EPERM, on a file system that keeps the flag). Needs the
// privilege to mount; a test that cannot have it skips.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fopstest {

// A directory under the system's temp dir whose mounts go with it.
class MountDir {
 public:
  MountDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zylmnt.XXXXXX").string();
    if (::mkdtemp(tmpl.data())) root_ = tmpl;
  }
  ~MountDir() {
    for (auto it = points_.rbegin(); it != points_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  MountDir(const MountDir&) = delete;
  MountDir& operator=(const MountDir&) = delete;

  const std::string& root() const { return root_; }
  std::string operator/(const std::string& rel) const { return root_ + "/" + rel; }

  // Mounts a fresh tmpfs at root()/rel; "" or the failure's text.
  std::string Tmpfs(const std::string& rel) {
    std::string at = *this / rel;
    std::filesystem::create_directories(at);
    if (::mount("zyltest", at.c_str(), "tmpfs", 0, "size=64m") != 0) return Why("mount tmpfs", at);
    points_.push_back(at);
    // Kept to this test: nothing propagates to other mounts.
    (void)::mount(nullptr, at.c_str(), nullptr, MS_PRIVATE, nullptr);
    return {};
  }

  // Binds the directory from at root()/rel, read-only when asked.
  std::string Bind(const std::string& from, const std::string& rel, bool readOnly) {
    std::string at = *this / rel;
    std::filesystem::create_directories(at);
    if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return Why("bind", at);
    points_.push_back(at);
    (void)::mount(nullptr, at.c_str(), nullptr, MS_PRIVATE, nullptr);
    if (readOnly && ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return Why("remount read-only", at);
    return {};
  }

 private:
  static std::string Why(const std::string& what, const std::string& at) {
    return what + " " + at + ": " + std::strerror(errno);
  }
  std::string root_;
  std::vector<std::string> points_;
};

// Sets or clears an inode flag (FS_IMMUTABLE_FL, FS_APPEND_FL) of a file
// or directory; "" or the failure's text (not every file system keeps
// them).
inline std::string SetFlag(const std::string& path, int flag, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  int flags = 0;
  std::string why;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    why = std::string("get flags: ") + std::strerror(errno);
  } else {
    flags = on ? (flags | flag) : (flags & ~flag);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) why = std::string("set flags: ") + std::strerror(errno);
  }
  ::close(fd);
  return why;
}

// Sets or clears the immutable flag of a file; "" or the failure's text
// (tmpfs, for one, does not keep the flag).
inline std::string SetImmutable(const std::string& path, bool on) { return SetFlag(path, FS_IMMUTABLE_FL, on); }

// An append-only directory for the length of a scope: entries can be added
// to it, none removed or replaced.
struct AppendOnly {
  std::string path, why;
  explicit AppendOnly(std::string p) : path(std::move(p)), why(SetFlag(path, FS_APPEND_FL, true)) {}
  ~AppendOnly() {
    if (why.empty()) SetFlag(path, FS_APPEND_FL, false);
  }
};

// An immutable file for the length of a scope (cleared again, so that the
// file can be removed).
struct Immutable {
  std::string path, why;
  explicit Immutable(std::string p) : path(std::move(p)), why(SetImmutable(path, true)) {}
  ~Immutable() {
    if (why.empty()) SetImmutable(path, false);
  }
};

}  // namespace fopstest
