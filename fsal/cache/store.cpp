#include "fsal/cache/store.h"

#include "fsal/cache/fetch.h"
#include "fsal/cache/helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pkg/util/zerr/error.h"
#include "pkg/util/zfile/zfile.h"

namespace cache {

namespace {

using namespace detail;


std::string dirRel(std::string_view entry) {
  std::string r = relOf(entry);
  return r.empty() ? "." : r;
}
std::string recRel(std::string_view entry) { return relOf(entry) + ".stat"; }
std::string join(std::string_view dirEntry, std::string_view name) {
  std::string r(dirEntry);
  r += '/';
  r += name;
  return r;
}

int openat2b(int dirfd, const std::string& rel, int flags, mode_t mode, bool follow) {
  open_how how{};
  how.flags = static_cast<decltype(how.flags)>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | __O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | (follow ? 0 : RESOLVE_NO_SYMLINKS);
  return eintr([&] { return static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how)); });
}

using zfile::Fd;

// The roots of the cache trees, held open (O_PATH) from InitCache for as
// long as an export on them lives: every path of the trees is resolved
// from one of them, and opening the root by its path for each resolution
// cost an open and a close each time. Keyed by the root's path; exports on
// one cache directory share the descriptor.
class HeldRoots {
 public:
  // keepDirs: directories below it may be kept open (MetaDirs): the meta
  // root, whose directories this process alone renames and removes.
  void Hold(const std::string& path, bool keepDirs) {
    std::lock_guard lk(mu_);
    auto& slot = roots_[path];
    slot.keepDirs = keepDirs;
    if (slot.refs++ == 0) {
      slot.fd = Fd(eintr([&] { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
      if (!slot.fd.ok()) roots_.erase(path);  // resolved by path each time, as before
    }
  }
  void Release(const std::string& path) {
    std::lock_guard lk(mu_);
    auto it = roots_.find(path);
    if (it != roots_.end() && --it->second.refs == 0) roots_.erase(it);
  }
  // The held descriptor of path, -1 when it is not held. It stays open
  // while the export that holds it lives, which outlasts every call made
  // for that export.
  int Get(const std::string& path) {
    std::lock_guard lk(mu_);
    auto it = roots_.find(path);
    return it == roots_.end() ? -1 : it->second.fd.get();
  }
  bool KeepsDirs(const std::string& path) {
    std::lock_guard lk(mu_);
    auto it = roots_.find(path);
    return it != roots_.end() && it->second.keepDirs;
  }

 private:
  struct Slot {
    Fd fd;
    int refs = 0;
    bool keepDirs = false;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Slot> roots_;
};
HeldRoots& heldRoots() {
  static HeldRoots* h = new HeldRoots;  // host threads use it until the process ends
  return *h;
}

// A root of the tree for one resolution: the held descriptor, or the root
// opened by its path for this resolution only.
class RootDir {
 public:
  explicit RootDir(const std::string& root) {
    fd_ = heldRoots().Get(root);
    if (fd_ < 0) {
      own_ = Fd(eintr([&] { return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
      fd_ = own_.get();
    }
  }
  bool ok() const { return fd_ >= 0; }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
  Fd own_;
};

// Meta directories opened beneath the meta root (O_PATH), kept for the
// next checks in them: a create or a close looks at the markers and
// records of one directory a dozen times, and each look opened the
// directory anew. A kept descriptor is handed out only while no directory
// of the cache trees was renamed or removed by this process since it was
// opened (each such change counts one generation: whatever was open before
// it is opened again), so a name never leads to the directory it named
// before a rename. The cache trees are this process's own. Bounded: full,
// it starts over.
class MetaDirs {
 public:
  static constexpr std::size_t kMax = 64;

  std::shared_ptr<const Fd> Get(const std::string& root, const std::string& rel, int& err) {
    std::string key = root;
    key += '\0';
    key += rel;
    const std::uint64_t gen = generation_.load();
    {
      std::lock_guard lk(mu_);
      auto it = dirs_.find(key);
      if (it != dirs_.end() && it->second.gen == gen) return it->second.fd;
    }
    auto fd = std::make_shared<Fd>(OpenBeneath(root, rel, O_PATH | O_DIRECTORY));
    if (!fd->ok()) {
      err = errno;
      return nullptr;
    }
    // Kept only below a root that an export holds (its end forgets all),
    // and only when no change came while it was opened.
    if (!heldRoots().KeepsDirs(root)) return fd;
    std::lock_guard lk(mu_);
    if (gen == generation_.load()) {
      if (dirs_.size() >= kMax) dirs_.clear();
      dirs_[key] = Kept{fd, gen};
    }
    return fd;
  }
  // A directory of the cache trees was (or is about to be) renamed or
  // removed: what was kept is opened again at its next use.
  void Changed() {
    generation_.fetch_add(1);
    std::lock_guard lk(mu_);
    dirs_.clear();
  }

 private:
  struct Kept {
    std::shared_ptr<const Fd> fd;
    std::uint64_t gen = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Kept> dirs_;
  std::atomic<std::uint64_t> generation_{0};
};
MetaDirs& metaDirs() {
  static MetaDirs* m = new MetaDirs;  // host threads use it until the process ends
  return *m;
}

// The directory that holds the last element of root/rel, opened beneath
// root without passing a link, and that element's name ("." for the root).
struct Parent {
  Fd dir;
  std::string name;
};
bool openParent(const std::string& root, std::string_view rel, Parent& p) {
  std::string r(rel);
  while (!r.empty() && r.back() == '/') r.pop_back();
  while (!r.empty() && r.front() == '/') r.erase(r.begin());
  std::string parent = ".";
  std::string name = r.empty() ? "." : r;
  if (auto s = r.rfind('/'); s != std::string::npos) {
    parent = r.substr(0, s);
    name = r.substr(s + 1);
    if (parent.empty()) parent = ".";
  }
  RootDir rootFd(root);
  if (!rootFd.ok()) return false;
  p.dir = Fd(openat2b(rootFd.get(), parent, O_PATH | O_DIRECTORY, 0, false));
  p.name = name;
  return p.dir.ok();
}

// Creates every missing directory of root/rel beneath root with mode; 0 or
// an errno. An existing final directory is success.
int mkdirBeneath(const std::string& root, std::string_view rel, mode_t mode) {
  std::string r = relOf(rel);
  if (r.size() >= 4096) return ENAMETOOLONG;
  RootDir rootFd(root);
  if (!rootFd.ok()) return errno;
  Fd cur;
  size_t i = 0;
  while (i < r.size()) {
    size_t j = r.find('/', i);
    if (j == std::string::npos) j = r.size();
    std::string part = r.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return EINVAL;
    int at = cur.ok() ? cur.get() : rootFd.get();
    if (::mkdirat(at, part.c_str(), mode) != 0 && errno != EEXIST) return errno;
    Fd next(openat2b(at, part, O_PATH | O_DIRECTORY, 0, false));
    if (!next.ok()) return errno;
    cur = std::move(next);
  }
  return 0;
}

// Removes root/rel and everything below it, without following links and
// without leaving the file system of the entry.
void removeTree(int dirfd, const std::string& name, dev_t dev) {
  metaDirs().Changed();
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode) && st.st_dev == dev) {
    Fd d(openat2b(dirfd, name, O_RDONLY | O_DIRECTORY, 0, false));
    if (d.ok()) {
      int dupfd = ::fcntl(d.get(), F_DUPFD_CLOEXEC, 0);
      if (DIR* dp = dupfd >= 0 ? ::fdopendir(dupfd) : nullptr) {
        std::vector<std::string> names;
        while (dirent* e = ::readdir(dp)) {
          std::string n = e->d_name;
          if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(dp);
        for (const auto& n : names) removeTree(d.get(), n, dev);
      } else if (dupfd >= 0) {
        ::close(dupfd);
      }
    }
    ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
    metaDirs().Changed();  // a directory opened while this one went is opened again
    return;
  }
  if (!S_ISDIR(st.st_mode)) ::unlinkat(dirfd, name.c_str(), 0);
}

void putLE(unsigned char* b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint64_t getLE(const unsigned char* b, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  return v;
}

// Writes all of buf at offset 0 of a small settings file (created 0644).
int writeSmallFile(const std::string& path, const unsigned char* buf, size_t n) {
  int fd = eintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0644); });
  if (fd < 0) return errno;
  ssize_t w = ::pwrite(fd, buf, n, 0);
  int e = w == static_cast<ssize_t>(n) ? 0 : (w < 0 ? errno : EIO);
  zfile::Close(fd);
  return e;
}
// Reads a whole small file; nullopt when it cannot be opened.
std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 4096) break;
  }
  zfile::Close(fd);
  return out;
}

bool writeMarker(const Export& ex, std::string_view dirEntry, std::string_view marker, bool reuseEmpty) {
  std::string rel = dirRel(dirEntry) + "/" + std::string(marker);
  int fd = OpenBeneath(ex.metaRoot, rel, reuseEmpty ? O_RDWR : (O_WRONLY | O_CREAT | O_SYNC), 0644);
  if (fd < 0) {
    logErr("Couldn't write metadata to file {} ({})", MetaPath(ex, dirEntry) + "/" + std::string(marker),
           errText(errno));
    return false;
  }
  bool ok = ::pwrite(fd, "h", 1, 0) == 1;
  if (!ok) logErr("Couldn't write metadata to file {} ({})", MetaPath(ex, dirEntry), errText(errno));
  if (ok && ::fsync(fd) != 0)
    logErr("Couldn't fsync metadata to file {} ({})", MetaPath(ex, dirEntry) + "/" + std::string(marker),
           errText(errno));
  zfile::Close(fd);
  return ok;
}

std::string_view markerOfType(int type) {
  switch (type) {
    case 0: return kMarkerFetch;
    case 1: return kMarkerWriteBack;
    case 2: return kMarkerStream;
    case 3: return kMarkerSync;
  }
  return {};
}

uid_t placeholderOwner(const Export& ex, const struct stat& st) {
  if ((st.st_mode & S_ISUID) && st.st_uid == 0 && ::geteuid() == 0) return 0;
  return ex.localUid;
}

}  // namespace

// ---- names ------------------------------------------------------------------------

bool SafeName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool SafeEntryPath(std::string_view entry) {
  if (entry.empty()) return true;
  if (entry.front() != '/' || entry.find('\0') != std::string_view::npos) return false;
  size_t i = 0;
  while (i < entry.size()) {
    size_t j = entry.find('/', i);
    if (j == std::string_view::npos) j = entry.size();
    std::string_view part = entry.substr(i, j - i);
    if (!part.empty() && !SafeName(part)) return false;
    i = j + 1;
  }
  return true;
}

std::string LayoutRefusal(const Export& ex, std::string_view parentEntry, std::string_view name, bool isDir) {
  if (!SafeName(name)) return "not a name of one entry";
  if (name.size() >= 251) return "a name of 251 bytes or more";
  if (isDir && IsMarkerName(name)) return "a directory named like a marker";
  struct stat st {};
  // The record of the entry (x.stat) must not be the meta directory of a
  // directory named x.stat, and a directory's meta directory must not be
  // the record of a file.
  MetaDir parent(ex, parentEntry);
  if (parent.Lstat(std::string(name) + ".stat", st) == 0 && S_ISDIR(st.st_mode))
    return "a directory of the same name with \".stat\" lies beside it";
  if (isDir && parent.Lstat(std::string(name), st) == 0 && !S_ISDIR(st.st_mode))
    return "the record of a file of the same name without \".stat\" lies beside it";
  return {};
}

// ---- record files -----------------------------------------------------------------

int LockRecord(int fd, short type, off_t len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = len;
  // Open-file-description locks: they conflict with the record locks of
  // other processes as plain ones do, and also between two opens of one
  // process, so two worker threads never both hold a writer's lock (a
  // process's plain locks never conflict with each other and go away when
  // any of its descriptors of the file is closed).
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int LockFailure(int err) { return err == EAGAIN || err == EACCES ? kLockNotGranted : -1; }

int ReadRecordFd(int fd, CacheStatRecord& r) {
  CacheStatRecord::Bytes b{};
  size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::pread(fd, b.data() + got, b.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      logErr("Read only {} byte out of {} byte ({})", got, b.size(), errText(e));
      return e;
    }
    if (n == 0) return EIO;  // the file ends early
    got += static_cast<size_t>(n);
  }
  r = CacheStatRecord::Decode(b);
  return 0;
}

int WriteRecordFd(int fd, const CacheStatRecord& r) {
  auto b = r.Encode();
  size_t put = 0;
  while (put < b.size()) {
    ssize_t n = ::pwrite(fd, b.data() + put, b.size() - put, static_cast<off_t>(put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      logErr("Wrote only {} byte out of {} byte ({}) to FD {}", put, b.size(), errText(e), fd);
      return e;
    }
    put += static_cast<size_t>(n);
  }
  return 0;
}

std::string RecordPath(const Export& ex, std::string_view entry) {
  return ex.metaRoot + "/" + std::string(entry) + ".stat";
}
std::string MetaPath(const Export& ex, std::string_view entry) { return ex.metaRoot + "/" + std::string(entry); }
std::string DataPath(const Export& ex, std::string_view entry) { return ex.dataRoot + "/" + std::string(entry); }

int OpenBeneath(const std::string& root, std::string_view rel, int flags, mode_t mode, bool followLinks) {
  RootDir rootFd(root);
  if (!rootFd.ok()) return -1;
  std::string r = relOf(rel);
  if (r.empty()) r = ".";
  return openat2b(rootFd.get(), r, flags, mode, followLinks);
}

void HoldRoots(Export& ex) {
  ex.heldRoots.reset();  // an export set up again lets go of the roots it held before
  struct Held {
    std::string meta, data;
    ~Held() {
      heldRoots().Release(meta);
      heldRoots().Release(data);
      metaDirs().Changed();  // nothing kept of a tree outlives its export
    }
  };
  auto h = std::make_shared<Held>();
  h->meta = ex.metaRoot;
  h->data = ex.dataRoot;
  heldRoots().Hold(h->meta, true);
  heldRoots().Hold(h->data, false);
  metaDirs().Changed();  // a tree made anew at the path of an earlier one
  ex.heldRoots = std::move(h);
}

int LstatBeneath(const std::string& root, std::string_view rel, struct stat& st) {
  std::string r = relOf(rel);
  while (!r.empty() && r.back() == '/') r.pop_back();
  auto slash = r.rfind('/');
  if (!r.empty() && slash != 0 && heldRoots().KeepsDirs(root)) {
    // The parent as a kept directory of the meta tree: one call on it.
    std::string parent = slash == std::string::npos ? "." : r.substr(0, slash);
    std::string name = slash == std::string::npos ? r : r.substr(slash + 1);
    int err = 0;
    auto dir = metaDirs().Get(root, parent, err);
    if (!dir) {
      errno = err;
      return -1;
    }
    return eintr([&] { return ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW); });
  }
  Parent p;
  if (!openParent(root, rel, p)) return -1;
  return eintr([&] { return ::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW); });
}

std::optional<std::string> ResolvedPath(const Export& ex, const char* dir, const char* name) {
  const std::string& root = ex.dataRoot;
  auto entryOfAbs = [&](const std::string& p) -> std::optional<std::string> {
    if (p.size() < root.size() || p.compare(0, root.size(), root) != 0) return std::nullopt;
    if (p.size() > root.size() && p[root.size()] != '/') return std::nullopt;
    return p.substr(root.size());
  };
  auto entryOfDir = [&](const std::string& d) -> std::optional<std::string> {
    if (!d.empty() && d.front() == '/') return entryOfAbs(d);
    return ex.ExportRootEntry() + "/" + d;
  };
  std::string d = dir ? dir : "";
  std::optional<std::string> out;
  if (!name || !*name || std::string_view(name) == "/") {
    out = d.empty() ? std::optional<std::string>(ex.ExportRootEntry()) : entryOfDir(d);
  } else if (d.empty() || d == "/") {
    std::string n = name;
    out = n.front() == '/' ? entryOfAbs(n) : std::optional<std::string>(ex.ExportRootEntry() + "/" + n);
  } else {
    out = entryOfDir(d);
    if (out) {
      std::string n = name;
      if (n.front() != '/') *out += '/';
      *out += n;
    }
  }
  if (!out) return std::nullopt;
  while (out->size() > 1 && out->back() == '/') out->pop_back();
  if (*out == "/") out->clear();
  if (!SafeEntryPath(*out)) return std::nullopt;
  return out;
}

bool ReadMetafile(const Export& ex, std::string_view entry, CacheStatRecord& r) {
  // Never waits on what is not a record (a FIFO left in the meta tree).
  int fd = OpenBeneath(ex.metaRoot, recRel(entry), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  Fd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (LockRecord(fd, F_RDLCK, kSharedLockLen) != 0) return false;
  if (int e = ReadRecordFd(fd, r)) {
    logErr("Couldn't read metadata file {} ({})", RecordPath(ex, entry), errText(e));
    return false;
  }
  return true;
}

bool HasMarker(const Export& ex, std::string_view dirEntry, std::string_view marker) {
  return MarkerSize(ex, dirEntry, marker) >= 0;
}

long MarkerSize(const Export& ex, std::string_view dirEntry, std::string_view marker) {
  struct stat st {};
  if (MetaDir(ex, dirEntry).Lstat(std::string(marker), st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

void MetaDirChanged() { metaDirs().Changed(); }

MetaDir::MetaDir(const Export& ex, std::string_view dirEntry) {
  dir_ = metaDirs().Get(ex.metaRoot, dirRel(dirEntry), err_);
  if (dir_) fd_ = dir_->get();
}

bool MetaDir::Has(std::string_view marker) const {
  struct stat st {};
  return Lstat(std::string(marker), st) == 0;
}

int MetaDir::refusal(const std::string& name, bool oneName) const {
  if (fd_ < 0) return err_;
  return oneName && !SafeName(name) ? EINVAL : 0;  // one name of this directory, nothing that leads elsewhere
}

int MetaDir::Lstat(const std::string& name, struct stat& st) const {
  if (int e = refusal(name, true)) {
    errno = e;
    return -1;
  }
  return eintr([&] { return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); });
}

int MetaDir::Open(const std::string& name, int flags) const {
  if (int e = refusal(name, false)) {  // resolved beneath the directory
    errno = e;
    return -1;
  }
  return openat2b(fd_, name, flags, 0, false);
}

int MetaDir::Unlink(const std::string& name) const {
  if (int e = refusal(name, true)) {
    errno = e;
    return -1;
  }
  return ::unlinkat(fd_, name.c_str(), 0);
}

int MetadataUpdate(Export& ex, std::string_view entry, int kind, int remove, int no_create, int modified,
                   int remote_sync) {
  if (!ex.Enabled() || entry.empty()) return 0;
  if (!SafeEntryPath(entry)) {
    logErr("Refusing entry path {}", entry);
    return 0;
  }
  CacheStatRecord fresh;
  fresh.Origin = LOCAL;
  fresh.CurrentLocation = LOCAL;
  fresh.BackupLevel = ex.backupLevel;
  fresh.SyncTime = static_cast<std::uint64_t>(ex.syncTime);
  fresh.RemoteSync = remote_sync;

  std::string governing(entry);
  if (kind != 1) governing = governing.substr(0, governing.rfind('/'));
  if (HasMarker(ex, governing, kMarkerNoCache)) return 0;

  std::string rec = RecordPath(ex, entry);
  struct stat rst {};
  bool present = LstatBeneath(ex.metaRoot, recRel(entry), rst) == 0;
  if (!present && remove) return 0;
  if (present && remove) {
    Parent p;
    if (openParent(ex.metaRoot, recRel(entry), p) && ::unlinkat(p.dir.get(), p.name.c_str(), 0) != 0)
      logErr("Could not unlink cache meta file: {} ({})", rec, errText(errno));
    struct stat mst {};
    if (LstatBeneath(ex.metaRoot, relOf(entry), mst) == 0 && S_ISDIR(mst.st_mode)) {
      Parent m;
      if (openParent(ex.metaRoot, relOf(entry), m)) removeTree(m.dir.get(), m.name, mst.st_dev);
      if (LstatBeneath(ex.metaRoot, relOf(entry), mst) == 0)
        logErr("Could not unlink cache meta directory: {} ({})", MetaPath(ex, entry), errText(ENOTEMPTY));
    }
    return 0;
  }

  Fd fd;
  CacheStatRecord r = fresh;
  if (present) {
    fd = Fd(OpenBeneath(ex.metaRoot, recRel(entry), O_RDWR | O_SYNC));
    if (!fd.ok()) logInfo("failed to open metadata path {}", rec);
  }
  if (fd.ok()) {
    if (int e = LockRecord(fd.get(), F_RDLCK, kExclusiveLockLen)) {
      logErr("Couldn't lock metadata file {} ({})", rec, errText(e));
      return 1;
    }
    CacheStatRecord old;
    if (int e = ReadRecordFd(fd.get(), old)) {
      logErr("Couldn't read metadata  file {} ({})", rec, errText(e));
    } else {
      r = old;
      r.BackupLevel = ex.backupLevel;
      r.CurrentLocation = LOCAL;
      if (modified) {
        r.Origin = LOCAL;
        r.Modified = 1;
      }
    }
    if (int e = LockRecord(fd.get(), F_WRLCK, kExclusiveLockLen)) {
      logErr("Couldn't lock metadata file {} ({})", rec, errText(e));
      return 1;
    }
  } else if (!(no_create & 1)) {
    fd = Fd(OpenBeneath(ex.metaRoot, recRel(entry), O_RDWR | O_CREAT | O_SYNC, 0644));
    if (!fd.ok()) {
      logErr("Couldn't open metadata  file {} ({})", rec, errText(errno));
      return 1;
    }
    if (int e = LockRecord(fd.get(), F_WRLCK, kExclusiveLockLen)) {
      logErr("Couldn't lock metadata file {} ({})", rec, errText(e));
      return 1;
    }
  }
  struct stat dst {};
  if (LstatBeneath(ex.dataRoot, relOf(entry), dst) == 0) r.st = StatImage::From(dst);
  if (fd.ok()) {
    if (int e = WriteRecordFd(fd.get(), r)) logErr("Couldn't write metadata to file {} ({})", rec, errText(e));
    fd.reset();
  }
  if (kind == 1) {
    struct stat mst {};
    if (LstatBeneath(ex.metaRoot, relOf(entry), mst) != 0) {
      if (int e = mkdirBeneath(ex.metaRoot, relOf(entry), 0755); e && e != EEXIST)
        logErr("Could not create metadata directory: {} ({})", MetaPath(ex, entry), errText(e));
    }
  }
  return 0;
}

void UpdateMetadataHier(const Export& ex, std::string_view dirEntry, int type, int op) {
  std::string_view marker = markerOfType(type);
  if (marker.empty()) return;
  if (HasMarker(ex, dirEntry, kMarkerNoCache)) return;
  if (op == 2) {
    if (!writeMarker(ex, dirEntry, marker, false)) return;
  } else if (op == 4) {
    Parent p;
    std::string rel = dirRel(dirEntry) + "/" + std::string(marker);
    if (openParent(ex.metaRoot, rel, p) && ::unlinkat(p.dir.get(), p.name.c_str(), 0) != 0 && errno != ENOENT)
      logErr("Could not unlink cache meta file: {} ({})", MetaPath(ex, dirEntry) + "/" + std::string(marker),
             errText(errno));
  }
  int fd = OpenBeneath(ex.metaRoot, dirRel(dirEntry), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (e->d_type == DT_DIR && n != "." && n != "..") subdirs.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : subdirs) UpdateMetadataHier(ex, join(dirEntry, n), type, op);
}

void CheckDirHier(const Export& ex, std::string_view dirEntry) {
  if (HasMarker(ex, dirEntry, kMarkerNoCache)) return;
  std::string parent(dirEntry.substr(0, dirEntry.rfind('/') == std::string_view::npos ? 0 : dirEntry.rfind('/')));
  for (int type = 0; type < 4; ++type) {
    std::string_view m = markerOfType(type);
    if (MarkerSize(ex, parent, m) <= 0) continue;
    long own = MarkerSize(ex, dirEntry, m);
    if (own > 0) continue;
    writeMarker(ex, dirEntry, m, own == 0);
  }
}

int CreateDataPath(Export& ex, std::string_view entry, const char* linkTarget, const struct stat& st, bool durable,
                   bool exclusive) {
  if (entry.empty() || !SafeEntryPath(entry)) {
    logErr("Refusing entry path {}", entry);
    return EINVAL;
  }
  std::string data = DataPath(ex, entry);
  Parent p;
  if (!openParent(ex.dataRoot, relOf(entry), p)) {
    int e = errno;
    logErr("Couldn't write datafile {} ({})", data, errText(e));
    return e;
  }
  const char* name = p.name.c_str();
  if (S_ISLNK(st.st_mode)) {
    std::string target;
    if (linkTarget && *linkTarget) {
      target = linkTarget;
    } else {
      char buf[4096] = {};
      int r = ex.ops.readlink ? ex.ops.readlink(std::string(entry).c_str(), buf, sizeof buf - 1) : -1;
      if (r != 0) {
        logErr("Couldn't read link {} ({})", entry, errText(r > 0 ? r : EIO));
        return r > 0 ? r : EIO;
      }
      target = buf;
    }
    if (target.empty()) {
      logErr("Couldn't read link {} ({})", entry, errText(ENOENT));
      return ENOENT;
    }
    if (!exclusive && ::unlinkat(p.dir.get(), name, 0) != 0 && errno != ENOENT)
      logErr("Could not unlink cache data file: {} ({})", data, errText(errno));
    if (eintr([&] { return ::symlinkat(target.c_str(), p.dir.get(), name); }) != 0) {
      int e = errno;
      if (!exclusive || e != EEXIST) logErr("Couldn't create link {} to {} ({})", entry, target, errText(e));
      return e;
    }
    if (::fchownat(p.dir.get(), name, ex.localUid, ex.localGid, AT_SYMLINK_NOFOLLOW) != 0)
      logErr("Could not change uid/gid of file: {} to {}:{} ({})", data, ex.localUid, ex.localGid, errText(errno));
    return 0;
  }
  struct stat cur {};
  if (!exclusive && ::fstatat(p.dir.get(), name, &cur, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(cur.st_mode)) {
    if (::unlinkat(p.dir.get(), name, S_ISDIR(cur.st_mode) ? AT_REMOVEDIR : 0) != 0)
      logErr("Couldn't unlink irregular datafile {} ({})", data, errText(errno));
  }
  Fd fd(openat2b(p.dir.get(), p.name, O_RDWR | O_CREAT | (exclusive ? O_EXCL : 0) | (durable ? O_SYNC : 0),
                 st.st_mode & 07777, false));
  if (!fd.ok()) {
    int e = errno;
    if (!exclusive || e != EEXIST) logErr("Couldn't write datafile {} ({})", data, errText(e));
    return e;
  }
  uid_t uid = placeholderOwner(ex, st);
  if (::fchown(fd.get(), uid, ex.localGid) != 0)
    logErr("Could not change uid/gid of file: {} to {}:{} ({})", data, uid, ex.localGid, errText(errno));
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0)
    logErr("Could not change mode of file: {} ({})", data, errText(errno));
  if (::ftruncate(fd.get(), st.st_size) != 0) {
    logErr("Could not change size of file: {} to {} ({})", data, static_cast<long>(st.st_size), errText(errno));
  } else if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (::pwrite(fd.get(), "", 1, st.st_size - 1) != 1)
      logErr("Could not write to file: {} at {} ({})", data, static_cast<long>(st.st_size - 1), errText(errno));
  }
  timespec ts[2] = {st.st_atim, st.st_mtim};
  if (::futimens(fd.get(), ts) != 0) logErr("Could not change time of file: {} ({})", data, errText(errno));
  return 0;
}

int MarkPending(Export& ex, std::string_view dirEntry, int variant);

int CreateDir(Export& ex, std::string_view parentEntry, std::string_view name, bool inherit, const struct stat& st) {
  if (parentEntry.empty() && name == "/") return 0;
  if (!SafeName(name) || !SafeEntryPath(parentEntry)) {
    logErr("Refusing directory {} in {}", name, parentEntry);
    return EINVAL;
  }
  std::string entry = join(parentEntry, name);
  std::string meta = MetaPath(ex, entry), data = DataPath(ex, entry);
  struct stat mst {};
  if (inherit && LstatBeneath(ex.metaRoot, relOf(entry), mst) == 0) {
    if (S_ISDIR(st.st_mode)) {
      // Only a listing confirms the marks again; without one nothing is
      // marked. Only files changed through the cache since their record
      // was made are marked: an unchanged entry keeps its record through
      // the snapshot listing that follows (which refreshes its sync time
      // and leaves its origin as it is).
      if (ex.list) MarkPending(ex, entry, 1);
    } else {
      Parent p;
      if (openParent(ex.metaRoot, relOf(entry), p) && ::unlinkat(p.dir.get(), p.name.c_str(), 0) != 0)
        logErr("Could not unlink cache meta file for directory: {} ({})", meta, errText(errno));
    }
  }
  if (int e = mkdirBeneath(ex.metaRoot, relOf(entry), 0700)) {
    logErr("Could not create cache directory: {} ({})", meta, errText(e));
    return e;
  }
  struct stat dst {};
  bool exists = LstatBeneath(ex.dataRoot, relOf(entry), dst) == 0;
  if (exists && S_ISDIR(st.st_mode) && S_ISDIR(dst.st_mode)) {
    if (inherit) CheckDirHier(ex, entry);
    return 0;
  }
  if (exists) {
    Parent p;
    if (openParent(ex.dataRoot, relOf(entry), p) &&
        ::unlinkat(p.dir.get(), p.name.c_str(), S_ISDIR(dst.st_mode) ? AT_REMOVEDIR : 0) != 0)
      logErr("Could not unlink cache data file for directory: {} ({})", data, errText(errno));
  }
  mode_t mode = st.st_mode & 07777;
  if (::geteuid() != 0) mode |= 0600;
  if (int e = mkdirBeneath(ex.dataRoot, relOf(entry), mode)) {
    logErr("Could not create cache directory: {} ({})", data, errText(e));
    return e;
  }
  Fd fd(OpenBeneath(ex.dataRoot, relOf(entry), O_RDONLY | O_DIRECTORY));
  if (!fd.ok()) {
    logErr("Could not create cache directory: {} ({})", data, errText(errno));
    return errno;
  }
  if (::fchmod(fd.get(), mode) != 0) {
    int e = errno;
    logErr("Could not change mode of file: {} ({})", data, errText(e));
    return e;
  }
  if (::fchown(fd.get(), ex.localUid, ex.localGid) != 0) {
    int e = errno;
    logErr("Could not change uid/gid of directory: {} to {}:{} ({})", data, ex.localUid, ex.localGid, errText(e));
    return e;
  }
  if (inherit) CheckDirHier(ex, entry);
  return 0;
}

// Marks the records of a meta directory as waiting for a listing. Variant
// 0: Origin REMOTE becomes UNKNOWN, a non-zero RemoteSync becomes 16.
// Variant 1 (a directory made again): a regular file's record whose Origin
// is REMOTE and Modified 1 becomes UNKNOWN. Records that cannot be locked
// at once are left alone.
int MarkPending(Export& ex, std::string_view dirEntry, int variant) {
  int dfd = OpenBeneath(ex.metaRoot, dirRel(dirEntry), O_RDONLY | O_DIRECTORY);
  if (dfd < 0) return -1;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return -1;
  }
  std::vector<std::string> recs;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 5 && n.ends_with(".stat") && e->d_type != DT_DIR && !IsMarkerName(n)) recs.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : recs) {
    Fd fd(OpenBeneath(ex.metaRoot, dirRel(dirEntry) + "/" + n, O_RDWR | O_SYNC));
    if (!fd.ok()) continue;
    if (LockRecord(fd.get(), F_WRLCK, kExclusiveLockLen) != 0) continue;
    CacheStatRecord r;
    if (ReadRecordFd(fd.get(), r) != 0) continue;
    bool changed = false;
    if (variant == 1) {
      if (S_ISREG(r.st.mode) && r.Origin == REMOTE && r.Modified == 1) {
        r.Origin = UNKNOWN;
        changed = true;
      }
    } else {
      if (r.Origin == REMOTE) {
        r.Origin = UNKNOWN;
        changed = true;
      }
      if (r.RemoteSync != 0 && r.RemoteSync != 16) {
        r.RemoteSync = 16;
        changed = true;
      }
    }
    if (changed) WriteRecordFd(fd.get(), r);
  }
  return 0;
}

int MkdirP(const std::string& path, mode_t mode) {
  if (path.size() >= 4096) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string anc = path.substr(0, i);
    if (::mkdir(anc.c_str(), mode) != 0 && errno != EEXIST) return -1;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return -1;
  return 0;
}

std::optional<std::int64_t> ReadEpochFile(const std::string& path) {
  auto s = readSmallFile(path);
  if (!s || s->size() < 8) return std::nullopt;
  return static_cast<std::int64_t>(getLE(reinterpret_cast<const unsigned char*>(s->data()), 8));
}

int InitCache(Export& ex) {
  const Params& p = ex.params;
  const std::string& dir = p.Cache_Dir;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && MkdirP(dir, 0755) != 0) {
    int e = errno;
    logErr("Could not create cache directory: {} ({})", dir, errText(e));
    return e;
  }
  for (const char* sub : {"/meta", "/data"}) {
    std::string d = dir + sub;
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
      int e = errno;
      logErr("Could not create cache directory: {} ({})", d, errText(e));
      return e;
    }
  }
  ex.heldRoots.reset();  // an export set up again lets go of the roots it held before
  ex.metaRoot = dir + "/meta";
  ex.dataRoot = dir + "/data";
  HoldRoots(ex);
  ex.epochFile = dir + "/epoch_file";
  ex.backupFile = dir + "/backup_level";

  auto latest = [&] {
    ex.syncTime = static_cast<std::int64_t>(std::time(nullptr));
    unsigned char b[8];
    putLE(b, static_cast<std::uint64_t>(ex.syncTime), 8);
    if (int e = writeSmallFile(ex.epochFile, b, 8))
      logErr("Couldn't write sync time to file {} ({})", ex.epochFile, errText(e));
  };
  if (p.Sync_Time == "latest") {
    latest();
  } else if (p.Sync_Time == "last") {
    auto stored = ReadEpochFile(ex.epochFile);
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (!stored) {
      logInfo("Previous sync time non-existent");
      latest();
    } else if (*stored > now || *stored < now - 315360000) {
      logErr("Invalid Sync_Time: {}, using latest sync time.", p.Sync_Time);
      latest();
    } else {
      ex.syncTime = *stored;
    }
  } else {
    logErr("Invalid Sync_Time: {}", p.Sync_Time);
  }

  if (p.Cloud_Provider.empty())
    logErr("Cloud Provider not available");
  else if (p.Bucket_Prefix.empty())
    logErr("Customer Project not available");

  if (p.Backup_Level != 0) {
    ex.backupLevel = p.Backup_Level;
    unsigned char b[4];
    putLE(b, static_cast<std::uint32_t>(p.Backup_Level), 4);
    if (int e = writeSmallFile(ex.backupFile, b, 4))
      logErr("Couldn't write backup level to file {} ({})", ex.backupFile, errText(e));
  } else {
    struct stat bst {};
    bool exists = ::stat(ex.backupFile.c_str(), &bst) == 0;
    auto s = exists ? readSmallFile(ex.backupFile) : std::nullopt;
    if (s && s->size() >= 4) {
      ex.backupLevel = static_cast<std::int32_t>(getLE(reinterpret_cast<const unsigned char*>(s->data()), 4));
    } else {
      if (exists) logInfo("Previous backup level non-existent");
      ex.backupLevel = 0;
      if (!exists) {
        unsigned char b[4] = {0, 0, 0, 0};
        if (int e = writeSmallFile(ex.backupFile, b, 4))
          logErr("Couldn't write backup level to file {} ({})", ex.backupFile, errText(e));
      }
    }
  }
  ex.localUid = static_cast<std::uint32_t>(p.Local_UserId);
  ex.localGid = static_cast<std::uint32_t>(p.Local_GroupId);
  return 0;
}

int Filtered(const Export& ex, std::string_view entry, int selector) {
  auto live = ex.LiveFilters();
  const std::string& inc = selector == 0 ? (live ? live->Upload_include : ex.params.Upload_include)
                                         : (live ? live->Download_include : ex.params.Download_include);
  const std::string& exc = selector == 0 ? (live ? live->Upload_exclude : ex.params.Upload_exclude)
                                         : (live ? live->Download_exclude : ex.params.Download_exclude);
  // A path that no path of this system can be is refused whole: matched
  // cut short it could pass a pattern that the whole path does not.
  if (entry.size() >= PATH_MAX) return -ENAMETOOLONG;
  std::string path(entry);
  auto pieces = [](const std::string& list) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= list.size()) {
      size_t j = list.find('#', i);
      if (j == std::string::npos) j = list.size();
      if (j > i) out.push_back(list.substr(i, j - i));
      i = j + 1;
    }
    return out;
  };
  int result = 0;
  if (!inc.empty()) {
    result = 1;
    for (const auto& pat : pieces(inc))
      if (::fnmatch(pat.c_str(), path.c_str(), 0) == 0) {
        result = 0;
        break;
      }
  }
  if (!exc.empty())
    for (const auto& pat : pieces(exc))
      if (::fnmatch(pat.c_str(), path.c_str(), 0) == 0) return 1;
  return result;
}

int SyncTrees(const Export& ex) {
  int first = 0;
  for (const std::string* root : {&ex.metaRoot, &ex.dataRoot}) {
    Fd fd(eintr([&] { return ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd.ok() || ::syncfs(fd.get()) != 0) {
      int e = errno;
      logErr("Could not sync cache tree {} ({})", *root, errText(e));
      if (!first) first = e;
    }
  }
  return first;
}

int OpenDataParent(const Export& ex, std::string_view entry, std::string& name) {
  Parent p;
  if (!openParent(ex.dataRoot, relOf(entry), p)) return -1;
  name = p.name;
  int fd = ::fcntl(p.dir.get(), F_DUPFD_CLOEXEC, 0);
  return fd;
}

int RemoveTreeBeneath(const std::string& root, std::string_view rel) {
  if (relOf(rel).empty()) return EINVAL;  // never the root itself
  Parent p;
  if (!openParent(root, relOf(rel), p)) return errno == ENOENT ? 0 : errno;
  struct stat st {};
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  removeTree(p.dir.get(), p.name, st.st_dev);
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return ENOTEMPTY;
  return 0;
}

int RenameBeneath(const std::string& root, std::string_view from, std::string_view to) {
  if (relOf(from).empty() || relOf(to).empty()) return EINVAL;
  MetaDirChanged();
  Parent f, t;
  if (!openParent(root, relOf(from), f) || !openParent(root, relOf(to), t)) return errno;
  int r = ::renameat(f.dir.get(), f.name.c_str(), t.dir.get(), t.name.c_str()) != 0 ? errno : 0;
  MetaDirChanged();  // also what was opened while the rename went on
  return r;
}

void RemoveEntry(Export& ex, std::string_view entry, bool belowMount) {
  if (entry.empty() || !SafeEntryPath(entry)) return;
  ForgetFetch(ex, entry);  // a failed fetch of what goes says nothing of a later file
  if (belowMount) {
    Fd fd(OpenBeneath(ex.metaRoot, recRel(entry), O_RDWR | O_CREAT | O_SYNC, 0644));
    if (!fd.ok() || LockRecord(fd.get(), F_WRLCK, kExclusiveLockLen) != 0) return;
    CacheStatRecord t;
    t.Origin = DELETED;
    t.CurrentLocation = DELETED;
    t.SyncTime = static_cast<std::uint64_t>(ex.syncTime);
    WriteRecordFd(fd.get(), t);
    return;
  }
  for (const std::string* root : {&ex.metaRoot, &ex.dataRoot}) {
    Parent p;
    if (!openParent(*root, relOf(entry), p)) continue;
    struct stat st {};
    if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      removeTree(p.dir.get(), p.name, st.st_dev);
  }
  Parent r;
  if (openParent(ex.metaRoot, recRel(entry), r)) ::unlinkat(r.dir.get(), r.name.c_str(), 0);
  Log(kLogInfo, fmt::format("Remote delete file - {}\n", DataPath(ex, entry)));
}

}  // namespace cache
