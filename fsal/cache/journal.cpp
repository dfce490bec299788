#include "fsal/cache/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "fsal/cache/context.h"
#include "fsal/cache/store.h"
#include "pkg/util/zerr/error.h"
#include "pkg/util/zfile/zfile.h"

namespace cache {

namespace {

constexpr std::string_view kTmpPrefix = ".tmp-";

std::string hashName(std::string_view entry) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (char c : entry) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return fmt::format("{:016x}", h);
}

int openDir(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The whole content of a small file below dirfd; false when unreadable.
bool readSmall(int dirfd, const std::string& name, std::string& out) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  int e = zfile::ReadFd(fd, out, 2 * PATH_MAX);
  ::close(fd);
  return e == 0;
}

}  // namespace

int Journal::Load() {
  std::lock_guard lk(mu_);
  files_.clear();
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  int dfd = openDir(dir_);
  if (dfd < 0) return errno;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    int e = errno;
    ::close(dfd);
    return e;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  for (const auto& n : names) {
    if (n.starts_with(kTmpPrefix)) {
      ::unlinkat(::dirfd(d), n.c_str(), 0);  // a write that a crash cut short
      continue;
    }
    std::string entry;
    if (!readSmall(::dirfd(d), n, entry) || entry.empty() || !SafeEntryPath(entry) ||
        !n.starts_with(hashName(entry))) {
      Log(kLogError, fmt::format("Write-back journal: {}/{} names no entry; left alone", dir_, n));
      continue;
    }
    files_.emplace(entry, std::pair(n, ++versions_));
  }
  ::closedir(d);
  return 0;
}

int Journal::Add(std::string_view entry) {
  std::lock_guard lk(mu_);
  if (auto it = files_.find(entry); it != files_.end()) {
    it->second.second = ++versions_;
    return 0;
  }
  int dfd = openDir(dir_);
  if (dfd < 0) return errno;
  // A free name: the hash, with a suffix when another entry holds it.
  std::string base = hashName(entry), name = base;
  for (int i = 1;; ++i) {
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) break;
    name = base + "-" + std::to_string(i);
  }
  std::string tmp = std::string(kTmpPrefix) + name;
  int e = 0;
  int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    e = errno;
  } else {
    size_t done = 0;
    while (done < entry.size() && e == 0) {
      ssize_t n = ::write(fd, entry.data() + done, entry.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) e = n < 0 ? errno : EIO;
      else done += static_cast<size_t>(n);
    }
    if (e == 0 && ::fsync(fd) != 0) e = errno;
    ::close(fd);
    if (e == 0 && ::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) e = errno;
    if (e == 0 && ::fsync(dfd) != 0) e = errno;
    if (e != 0) ::unlinkat(dfd, tmp.c_str(), 0);
  }
  ::close(dfd);
  if (e == 0) files_.emplace(std::string(entry), std::pair(name, ++versions_));
  return e;
}

void Journal::Remove(std::string_view entry) {
  std::lock_guard lk(mu_);
  auto it = files_.find(entry);
  if (it != files_.end()) removeLocked(it);
}

bool Journal::RemoveIf(std::string_view entry, std::uint64_t v) {
  std::lock_guard lk(mu_);
  auto it = files_.find(entry);
  if (it == files_.end() || it->second.second != v) return false;
  removeLocked(it);
  return true;
}

std::uint64_t Journal::Version(std::string_view entry) const {
  std::lock_guard lk(mu_);
  auto it = files_.find(entry);
  return it == files_.end() ? 0 : it->second.second;
}

void Journal::removeLocked(decltype(files_)::iterator it) {
  int dfd = openDir(dir_);
  if (dfd >= 0) {
    if (::unlinkat(dfd, it->second.first.c_str(), 0) != 0 && errno != ENOENT)
      Log(kLogError, fmt::format("Write-back journal: could not remove {}/{} ({})", dir_, it->second.first,
                                 zerr::ErrnoText(errno)));
    ::fsync(dfd);
    ::close(dfd);
  }
  files_.erase(it);
}

bool Journal::Pending(std::string_view entry) const {
  std::lock_guard lk(mu_);
  return files_.contains(entry);
}

std::vector<std::string> Journal::Entries() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [e, n] : files_) out.push_back(e);
  return out;
}

std::size_t Journal::Size() const {
  std::lock_guard lk(mu_);
  return files_.size();
}

}  // namespace cache
