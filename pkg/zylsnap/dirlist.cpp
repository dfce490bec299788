// Dirlist: a local directory tree as source (walk, list regular files) and
// as target (open each file once).
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "pkg/util/zstr/zstr.h"
#include "pkg/zylsnap/paths.h"
#include "pkg/zylsnap/sources.h"

namespace zylsnap {

namespace {

struct Entry {
  std::string name;
  unsigned char type;
};

class Dirlist : public Snap {
 public:
  Dirlist(std::string root, unsigned workers, bool needMtime)
      : root_(std::move(root)), workers_(workers), needMtime_(needMtime) {
    clean_ = CleanPath(root_);
  }

  zerr::Error List(Sink& sink) override {
    int rootfd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0) return zerr::Error::Path("open", root_, errno);  // a source that cannot be read is no empty one
    std::function<void(const std::string&, const std::function<void(std::string)>&)> visit =
        [&](const std::string& rel, const std::function<void(std::string)>& push) {
          int fd = rel.empty() ? ::fcntl(rootfd, F_DUPFD_CLOEXEC, 0)
                               : ::openat(rootfd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (fd < 0) return;
          DIR* d = ::fdopendir(fd);
          if (!d) {
            ::close(fd);
            return;
          }
          std::vector<Entry> entries;
          while (struct dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            entries.push_back({std::string(n), e->d_type});
          }
          std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
          std::vector<Dirobj> slice;
          for (auto& e : entries) {
            struct stat st {};
            bool haveStat = false;
            if (e.type == DT_UNKNOWN) {
              if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
              haveStat = true;
              e.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (e.type == DT_DIR) {
              push(rel + e.name + "/");
            } else if (e.type == DT_REG) {
              // The entry's type came from the listing; its time is looked
              // up only when a filter will read it.
              if (needMtime_ && !haveStat) {
                if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                haveStat = true;
              }
              if (haveStat && !S_ISREG(st.st_mode)) continue;
              Dirobj o;
              o.Dir = rel + e.name;
              if (haveStat) o.Mtime = zjson::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
              slice.push_back(std::move(o));
              if (slice.size() >= Sink::kSlice) sink.Send(slice);
            }
          }
          sink.Send(slice);
          ::closedir(d);
        };
    ParallelWalk<std::string>(workers_, std::string(), visit);
    ::close(rootfd);
    return {};
  }

  ~Dirlist() override {
    if (rootFd_ >= 0) ::close(rootFd_);
  }

  zerr::Error Put(Dirobj& o) override {
    std::string path = JoinPath({root_, o.Dir});
    if (!Within(clean_, path) || path == clean_) return {};
    // Opening warms the file; what cannot be opened is left alone. No link
    // is followed, neither the last element nor a directory on the way (a
    // link planted in the tree never leads the open outside it), and a
    // named pipe does not block.
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    bool beneath = false;
    if (int root = rootFd(); root >= 0) {
      // The cleaned path lies below the absolute root: the rest after the
      // root and its "/" is the relative path (a suffix of path, so it ends
      // in its NUL).
      std::string_view rel = std::string_view(path).substr(clean_ == "/" ? 1 : clean_.size() + 1);
      struct open_how how {};
      how.flags = kFlags;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      fd = static_cast<int>(::syscall(SYS_openat2, root, rel.data(), &how, sizeof how));
      beneath = fd >= 0 || (errno != ENOSYS && errno != EPERM);
    }
    // A kernel without openat2: the last element at least is not followed.
    if (!beneath) fd = ::open(path.c_str(), kFlags);
    if (fd >= 0) ::close(fd);
    return {};
  }

 private:
  // The target root, opened once as a path handle (reading it would count
  // as an open of the directory); -1 when it cannot be opened.
  int rootFd() {
    std::call_once(rootOnce_, [this] { rootFd_ = ::open(clean_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
    return rootFd_;
  }

  std::string root_;   // cleaned, ending in "/"
  std::string clean_;  // cleaned, without the final "/"
  unsigned workers_;
  bool needMtime_;  // a lister reads each file's time (for the timestamp filters)
  std::once_flag rootOnce_;
  int rootFd_ = -1;
};

}  // namespace

Built NewDirlist(const std::string& operand, unsigned workers, bool needMtime) {
  auto pieces = zstr::SplitAll(operand, ':');
  if (pieces.size() != 2) {
    Out(fmt::format("Incorrect Source {}\n", operand));
    return {nullptr, 1};
  }
  if (pieces[1].empty() || pieces[1][0] != '/') {
    Out(fmt::format("{} is not a fully qualified path\n", operand));
    return {nullptr, 1};
  }
  std::string root = CleanPath(pieces[1]);
  if (root != "/") root += "/";
  return {std::make_unique<Dirlist>(root, workers, needMtime), std::nullopt};
}

}  // namespace zylsnap
