// Downloadlist: a cache tree read through the on-prem client's debug API, as
// source (metadata records, directory by directory) and as target (files
// downloaded, links recreated, or local paths written to a list file).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "pkg/util/envstore/envstore.h"
#include "pkg/util/zfile/zfile.h"
#include "pkg/util/zstr/zstr.h"
#include "pkg/zylsnap/debugapi.h"
#include "pkg/zylsnap/paths.h"
#include "pkg/zylsnap/sources.h"

namespace zylsnap {

namespace {

namespace mode = zylrpc::mode;

constexpr std::string_view kStat = ".stat";

using zfile::Fd;

// The entry name of a record: its Name without ".stat", when that is one
// path element. A record named otherwise is refused ("" returned).
std::string entryName(const std::string& recordName) {
  if (recordName.size() <= kStat.size() || !recordName.ends_with(kStat)) return {};
  std::string n = recordName.substr(0, recordName.size() - kStat.size());
  return IsPathElement(n) ? n : std::string();
}

mode_t statMode(std::uint32_t m) {
  mode_t out = m & mode::Perm;
  if (m & mode::Setuid) out |= S_ISUID;
  if (m & mode::Setgid) out |= S_ISGID;
  if (m & mode::Sticky) out |= S_ISVTX;
  return out;
}

bool earlier(const zjson::Time& a, const struct timespec& b) {
  return a.sec < b.tv_sec || (a.sec == b.tv_sec && a.nsec < b.tv_nsec);
}

class Downloadlist : public Snap {
 public:
  Downloadlist(std::string mount, std::string sub, const Options& opt, int listFd)
      : mount_(std::move(mount)),
        sub_(std::move(sub)),
        workers_(static_cast<unsigned>(opt.workers)),
        quiet_(opt.quiet),
        recursive_(opt.recurse),
        api_(opt.url, opt.port, opt.pair),
        clientReplaces_(envstore::Get(kClientReplaces) == "1"),
        listFd_(listFd) {}
  ~Downloadlist() override {
    if (listFd_ >= 0) ::close(listFd_);
    if (rootFd_ >= 0) ::close(rootFd_);
  }

  // A directory to read: its meta path, and its path relative to the listed
  // directory ("" for the listed one, else "/a/b").
  struct MetaDir {
    std::string meta, rel;
  };

  zerr::Error List(Sink& sink) override {
    // The listed directory itself must be read: a source that cannot be
    // reached (or refuses the pairing string) is no empty source. A
    // directory below it that cannot be read is logged and left out.
    zerr::Error topFailed;
    std::function<void(const MetaDir&, const std::function<void(MetaDir)>&)> visit =
        [&](const MetaDir& d, const std::function<void(MetaDir)>& push) {
          auto recs = api_.GetMetaData(mount_, d.meta);
          if (!recs) {
            if (d.rel.empty()) topFailed = zerr::Error::Msg("listing " + d.meta + ": " + recs.error().text());
            else Log::Write(Level::Info, fmt::format("Listing {} failed: {}", d.meta, recs.error().text()));
            return;
          }
          std::vector<Dirobj> slice;
          for (const auto& r : *recs) {
            std::string name = entryName(r.Name);
            if (name.empty()) {
              Log::Write(Level::Debug, fmt::format("Skipping record {} in {}: not a single path element", r.Name, d.meta));
              continue;
            }
            if (r.Fileinfo.IsDir) {
              std::string sub = d.meta + "/" + name;
              Log::Write(Level::Debug, fmt::format("DIR: {}\n", sub));
              if (recursive_) push({sub, d.rel + "/" + name});
              continue;
            }
            if (r.Zyl.CurrentLocation == 4) continue;
            Dirobj o;
            o.Dir = d.rel + "/" + name;
            o.MountPath = mount_;
            o.Backup.FileSize = r.Fileinfo.Size;
            o.Backup.FileMode = r.Fileinfo.Mode;
            o.Backup.FileModTime = r.Fileinfo.ModTime;
            o.Mtime = r.Fileinfo.ModTime;
            slice.push_back(std::move(o));
            if (slice.size() >= Sink::kSlice) sink.Send(slice);
          }
          sink.Send(slice);
        };
    ParallelWalk<MetaDir>(workers_, MetaDir{JoinPath({mount_, "meta", sub_}), ""}, visit);
    return topFailed;
  }

  zerr::Error Put(Dirobj& o) override {
    if (o.Dir.empty()) {
      Out("Error: Empty filename\n");
      return {};
    }
    auto fail = [&](const std::string& cause) { return zerr::Error::Msg(o.Dir + ": " + cause); };
    std::string cached = JoinPath({o.MountPath, "/data", sub_, o.Dir});
    std::string local = JoinPath({mount_, o.Dir});
    // A name that climbs out of the root never reaches the file system.
    if (!Within(mount_, local) || local == mount_) return fail("path lies outside the target root");
    std::string parent = DirPath(local);
    std::string name = local.substr(local.rfind('/') + 1);  // the whole path when it has no "/"

    std::uint32_t m = o.Backup.FileMode;
    if (listFd_ >= 0) {
      if (m & mode::Symlink) return writeLine(o, local);
      if (m & mode::NamedPipe) return {};
      struct stat st {};
      if (::stat(local.c_str(), &st) == 0 && st.st_size == o.Backup.FileSize && !earlier(o.Backup.FileModTime, st.st_mtim))
        return {};
      return writeLine(o, local);
    }

    auto dirfd = openParent(local);
    if (!dirfd) {
      Out(fmt::format("Directory {} could not be created\n", parent));
      return fail(dirfd.error().text());
    }
    Fd dfd(*dirfd);

    if (m & mode::Symlink) {
      auto target = api_.GetLink(cached);
      if (!target) return fail(target.error().text());
      if (target->empty()) return {};
      if (::symlinkat(target->c_str(), dfd.get(), name.c_str()) != 0)
        return fail(zerr::Error::Path("symlink", local, errno).text());
      struct timespec ts[2] = {{0, UTIME_NOW}, {o.Backup.FileModTime.sec, o.Backup.FileModTime.nsec}};
      (void)::utimensat(dfd.get(), name.c_str(), ts, AT_SYMLINK_NOFOLLOW);
      return {};
    }
    if (m & mode::NamedPipe) return {};

    struct stat st {};
    bool exists = ::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISREG(st.st_mode) && st.st_size == o.Backup.FileSize && !earlier(o.Backup.FileModTime, st.st_mtim))
      return {};
    if (exists && S_ISDIR(st.st_mode)) return fail("a directory is in the way");
    struct timespec ts[2] = {{0, UTIME_NOW}, {o.Backup.FileModTime.sec, o.Backup.FileModTime.nsec}};
    // The client opens the directory by the path it is given: the
    // directory's own path would lead, once a directory on it is swapped
    // for a link, wherever the link points, and the file would land there;
    // the path through the copier's descriptor of the directory it checked
    // (/proc/<pid>/fd/<n>) leads here alone. Without it, nothing is handed.
    std::string here;
    if (!throughDescriptor(dfd.get(), here)) return fail("the directory cannot be named through its descriptor");
    // Whether what the client said it stored is there: an entry that is
    // still the one this copier saw (made) before the call was not written.
    auto filled = [&](const std::string& entry, const struct stat& before, bool empty) {
      struct stat now {};
      if (::fstatat(dfd.get(), entry.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode)) return false;
      bool same = now.st_dev == before.st_dev && now.st_ino == before.st_ino;
      return !same || (empty && (now.st_size > 0 || o.Backup.FileSize == 0));
    };
    if (clientReplaces_ && (!exists || S_ISREG(st.st_mode))) {
      // The client fetches into a temporary of its own and renames it over
      // the destination once complete (synced when it replaces a file; a
      // new one is synced with the rest at the end): the destination is
      // never partial, and no second temporary is needed. A link or other
      // special file in the way (which the client refuses) takes the path
      // below.
      auto got = api_.GetFile(cached, here + "/" + name);
      if (!got) return fail(got.error().text());
      if (*got != "success") return fail("download failed: " + (got->empty() ? std::string("null") : *got));
      if (exists && !filled(name, st, false)) return fail("the client answered success but did not replace the file");
      if (::fchmodat(dfd.get(), name.c_str(), statMode(m), AT_SYMLINK_NOFOLLOW) != 0)
        return fail(zerr::Error::Path("chmod", local, errno).text());
      if (::utimensat(dfd.get(), name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(zerr::Error::Path("chtimes", local, errno).text());
      if (!quiet_) Out(fmt::format("Wrote file {}\n", cached));
      return {};
    }
    // A client may write the file by its path and truncate what is there.
    // It writes into a fresh temporary beside the destination instead, which
    // takes the destination's name (replacing whatever entry was there, a
    // link above all, never writing through it) only once it is complete: a
    // fetch that fails midway leaves the old file, or none, in place.
    struct stat made {};
    auto tmp = makeTemp(dfd.get(), exists && S_ISREG(st.st_mode) ? &st : nullptr, made);
    if (!tmp) return fail(tmp.error().text());
    auto dropTemp = [&](const std::string& cause) {
      (void)::unlinkat(dfd.get(), tmp->c_str(), 0);
      return fail(cause);
    };
    auto got = api_.GetFile(cached, here + "/" + *tmp);
    if (!got) return dropTemp(got.error().text());
    if (*got != "success") return dropTemp("download failed: " + (got->empty() ? std::string("null") : *got));
    // The empty temporary this copier made is no download.
    if (!filled(*tmp, made, true)) return dropTemp("the client answered success but did not fill the file");
    if (::fchmodat(dfd.get(), tmp->c_str(), statMode(m), AT_SYMLINK_NOFOLLOW) != 0)
      return dropTemp(zerr::Error::Path("chmod", local, errno).text());
    if (::utimensat(dfd.get(), tmp->c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
      return dropTemp(zerr::Error::Path("chtimes", local, errno).text());
    if (::renameat(dfd.get(), tmp->c_str(), dfd.get(), name.c_str()) != 0)
      return dropTemp(zerr::Error::Path("rename", local, errno).text());
    if (!quiet_) Out(fmt::format("Wrote file {}\n", cached));
    return {};
  }

  // The client leaves a new file to the kernel's writeback: the target's
  // file system is synced once, after the last file, and a write that
  // failed meanwhile fails the copy.
  zerr::Error Flush() override {
    std::lock_guard lk(rootMu_);
    if (listFd_ >= 0 || rootFd_ < 0) return {};
    if (::syncfs(rootFd_) != 0) return zerr::Error::Path("syncfs", mount_, errno);
    return {};
  }

 private:
  zerr::Error writeLine(const Dirobj& o, const std::string& local) {
    std::string line = local + "\n";
    std::lock_guard lk(fileMu_);
    ssize_t n = ::write(listFd_, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size()))
      return zerr::Error::Msg(o.Dir + ": " + (n < 0 ? zerr::Error::Sys(errno).text() : std::string("short write")));
    return {};
  }

  // The path of an open directory through this process's descriptor
  // (/proc/<pid>/fd/<n>), which resolves to that directory whatever is
  // renamed meanwhile; false when it does not lead there (no /proc).
  static bool throughDescriptor(int dirfd, std::string& path) {
    path = fmt::format("/proc/{}/fd/{}", ::getpid(), dirfd);
    struct stat via {}, dir {};
    return ::stat(path.c_str(), &via) == 0 && ::fstat(dirfd, &dir) == 0 && via.st_dev == dir.st_dev &&
           via.st_ino == dir.st_ino;
  }

  // Creates an empty temporary in the directory (never through a link) and
  // returns its name (made: its status); it takes the owner and group of the
  // file it is to replace where this process may give them.
  zerr::Result<std::string> makeTemp(int dirfd, const struct stat* old, struct stat& made) {
    for (int attempt = 0;; ++attempt) {
      std::string n = fmt::format(".zylsnap.{}.{}", ::getpid(), tempSeq_.fetch_add(1, std::memory_order_relaxed));
      int fd = ::openat(dirfd, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST && attempt < 100) continue;
        return std::unexpected(zerr::Error::Path("open", n, errno));
      }
      if (old) (void)::fchown(fd, old->st_uid, old->st_gid);
      int rc = ::fstat(fd, &made);
      int e = errno;
      ::close(fd);
      if (rc != 0) {
        (void)::unlinkat(dirfd, n.c_str(), 0);
        return std::unexpected(zerr::Error::Path("stat", n, e));
      }
      return n;
    }
  }

  // The parent directory of a local path below the root, made as needed;
  // no step follows a link.
  zerr::Result<int> openParent(const std::string& local) {
    {
      std::lock_guard lk(rootMu_);
      if (rootFd_ < 0) {
        // The root itself is the operator's choice: made with its parents.
        std::string p;
        for (const auto& e : ElementsBelow(mount_[0] == '/' ? "/" : ".", mount_)) {
          p += (p.empty() && mount_[0] != '/') ? e : "/" + e;
          if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) break;
        }
        rootFd_ = ::open(mount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (rootFd_ < 0) return std::unexpected(zerr::Error::Path("open", mount_, errno));
      }
    }
    auto elems = ElementsBelow(mount_, local);
    elems.pop_back();
    return OpenDirBelow(rootFd_, elems, true);
  }

  std::string mount_, sub_;
  unsigned workers_;
  bool quiet_, recursive_;
  DebugApi api_;
  bool clientReplaces_;
  int listFd_;
  std::mutex fileMu_;
  std::mutex rootMu_;
  int rootFd_ = -1;
  std::atomic<std::uint64_t> tempSeq_{0};
};

}  // namespace

Built NewDownloadlist(const std::string& operand, const Options& opt) {
  auto pieces = zstr::SplitAll(operand, ':');
  if (pieces.size() < 3) {
    Out(fmt::format("Incorrect format in Source/Target {}. It should be MOUNTPATH:DIR\n", operand));
    return {nullptr, 1};
  }
  int fd = -1;
  if (!opt.list.empty()) {
    fd = ::open(opt.list.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      Out(fmt::format("Error: failed to open file {}: {}\n", opt.list, zerr::Error::Path("open", opt.list, errno).text()));
      return {nullptr, 1};
    }
  }
  return {std::make_unique<Downloadlist>(CleanPath(pieces[1]), CleanPath(pieces[2]), opt, fd), std::nullopt};
}

}  // namespace zylsnap
