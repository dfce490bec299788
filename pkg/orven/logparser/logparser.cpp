#include "pkg/orven/logparser/logparser.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits.h>

namespace logparser {

std::uint64_t HashFilePath(std::string_view path) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

namespace {

re2::RE2::Options byteOptions() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

}  // namespace

const re2::RE2& OldLogPattern() {
  static const re2::RE2 re(R"(getFileAsync: Read file:\/\/+(?P<filepath>\/[^\s]+))", byteOptions());
  return re;
}

const re2::RE2& NewLogPattern() {
  static const re2::RE2 re(R"(Calling OnpremRpc\.Getfile:\s*\/\/+(?P<filepath>\/[^\s]+))", byteOptions());
  return re;
}

zerr::Result<std::string> FindFilePath(std::string_view line, const re2::RE2& pattern) {
  // The only group of either pattern is `filepath`.
  re2::StringPiece path;
  if (!re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), pattern, &path))
    return zerr::Fail(zerr::Error::Msg("no filepath found in line"));
  return std::string(path.data(), path.size());
}

namespace {

void stdoutEcho(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

constexpr std::uint32_t kFileMask = IN_MODIFY | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr std::uint32_t kDirMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// The follower's state; touched only by the follower thread once started.
struct LogParser::Follower {
  int inotify = -1, stop = -1;
  int fileWd = -1, dirWd = -1;
  int fd = -1;           // the new log as currently followed
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t consumed = 0;  // bytes of fd taken so far
  std::string tail;            // text after the last line end, kept until its line end
  bool skipping = false;       // dropping the rest of an overlong line
  std::string base;            // the new log's name in its directory
  std::atomic<bool> stopping{false};

  ~Follower() {
    closeFd(fd);
    closeFd(inotify);
    closeFd(stop);
  }
};

LogParser::LogParser(std::string oldLogFilePath, std::string newLogFilePath, std::int64_t cacheSize,
                     std::size_t queueCapacity)
    : OldLogFilePath(std::move(oldLogFilePath)),
      NewLogFilePath(std::move(newLogFilePath)),
      CacheSize(cacheSize),
      NewFilePathChan(zchan::MakeChan<std::string>(queueCapacity)),
      echo_(stdoutEcho) {}

LogParser::~LogParser() {
  if (thread_.Joinable()) {
    follower_->stopping = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(follower_->stop, &one, sizeof one);
    NewFilePathChan->Close();
    thread_.Join();
  }
}

void LogParser::notice(std::string_view text) {
  if (notice_) notice_(text);
  else echo_(text);
}

zerr::Result<std::string> LogParser::extractFilePath(std::string_view line, const re2::RE2& pattern) {
  std::string echoed;
  echoed.reserve(line.size() + 1);
  echoed.append(line);
  echoed.push_back('\n');
  echo_(echoed);
  return FindFilePath(line, pattern);
}

zerr::Error LogParser::ParseOldLog() {
  // A NUL byte (possible in a path read from config.json) would cut the path
  // short and open another file.
  if (OldLogFilePath.find('\0') != std::string::npos)
    return zerr::Error::Msg("failed to open old log file: " + zerr::Error::Path("open", OldLogFilePath, EINVAL).text());
  int fd = ::open(OldLogFilePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zerr::Error::Msg("failed to open old log file: " + zerr::Error::Path("open", OldLogFilePath, errno).text());

  // Built aside and put in place only when the whole log was read, so a
  // failed parse leaves nothing half-filled behind.
  std::unordered_map<std::uint64_t, OldEntry> table;
  std::vector<std::uint64_t> sequence;
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto path = extractFilePath(line, OldLogPattern());
    if (!path) return;
    std::uint64_t h = HashFilePath(*path);
    if (table.try_emplace(h, OldEntry{std::move(*path), sequence.size()}).second) sequence.push_back(h);
  };

  std::string pending;  // the line being read, without its line end
  std::vector<char> buf(64 * 1024);
  std::uint64_t lineNo = 1;
  zerr::Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = zerr::Error::Msg("error reading old log file: " + zerr::Error::Path("read", OldLogFilePath, errno).text());
      break;
    }
    if (n == 0) {
      if (!pending.empty()) take(pending);
      break;
    }
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::size_t piece = nl == std::string_view::npos ? chunk.size() : nl;
      // The line with its line end may hold kMaxLine bytes.
      if (pending.size() + piece >= kMaxLine) {
        err = zerr::Error::Msg("error reading old log file: line " + std::to_string(lineNo) + " is longer than " +
                               std::to_string(kMaxLine) + " bytes");
        break;
      }
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      if (pending.empty()) {
        take(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        take(pending);
        pending.clear();
      }
      ++lineNo;
      chunk.remove_prefix(nl + 1);
    }
    if (err) break;
  }
  ::close(fd);
  if (err) return err;

  std::unique_lock lk(Mu);
  OldFilePaths = std::move(table);
  OldFilePathSequence = std::move(sequence);
  return {};
}

zerr::Error LogParser::StartMonitoring() {
  if (follower_) return zerr::Error::Msg("the new log file is already followed");
  if (NewLogFilePath.find('\0') != std::string::npos)
    return zerr::Error::Msg("failed to add new log file to watcher: " + zerr::ErrnoText(EINVAL));
  auto f = std::make_unique<Follower>();
  f->inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (f->inotify < 0) return zerr::Error::Msg("failed to create file watcher: " + zerr::ErrnoText(errno));

  std::string dir = ".";
  auto slash = NewLogFilePath.rfind('/');
  if (slash == std::string::npos) {
    f->base = NewLogFilePath;
  } else {
    dir = slash == 0 ? "/" : NewLogFilePath.substr(0, slash);
    f->base = NewLogFilePath.substr(slash + 1);
  }
  // The file itself (writes, and its leaving the name) and its directory
  // (the name coming back after a rotation).
  f->fileWd = ::inotify_add_watch(f->inotify, NewLogFilePath.c_str(), kFileMask);
  if (f->fileWd < 0) return zerr::Error::Msg("failed to add new log file to watcher: " + zerr::ErrnoText(errno));
  f->dirWd = ::inotify_add_watch(f->inotify, dir.c_str(), kDirMask);
  if (f->dirWd < 0)
    return zerr::Error::Msg("failed to add the new log file's directory to watcher: " + zerr::ErrnoText(errno));

  // Opened here rather than in the follower, so everything appended after
  // this call returns is examined.
  f->fd = ::open(NewLogFilePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f->fd < 0) return zerr::Error::Msg("failed to open new log file: " + zerr::ErrnoText(errno));
  struct stat st {};
  if (::fstat(f->fd, &st) != 0) return zerr::Error::Msg("failed to open new log file: " + zerr::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return zerr::Error::Msg("new log file " + NewLogFilePath + " is not a regular file");
  off_t end = ::lseek(f->fd, 0, SEEK_END);
  if (end < 0) return zerr::Error::Msg("failed to seek new log file: " + zerr::ErrnoText(errno));
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->consumed = static_cast<std::uint64_t>(end);
  consumed_ = f->consumed;

  f->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (f->stop < 0) return zerr::Error::Msg("failed to create file watcher: " + zerr::ErrnoText(errno));

  follower_ = std::move(f);
  running_ = true;
  auto started = thread_.Start([this] {
    watchLoop();
    // The follower's own descriptors go with it; the stop signal stays
    // until Close has joined it, since Close may still write to it.
    closeFd(follower_->fd);
    closeFd(follower_->inotify);
    std::lock_guard lk(endMu_);
    running_ = false;
    ended_.notify_all();
  });
  if (started) {
    running_ = false;
    closeFd(follower_->fd);
    closeFd(follower_->inotify);
    closeFd(follower_->stop);
    follower_.reset();
    return started;
  }
  return {};
}

void LogParser::Close() {
  {
    std::lock_guard lk(closeMu_);
    if (closed_) return;
    closed_ = true;
  }
  if (!thread_.Joinable()) {
    NewFilePathChan->Close();
    return;
  }
  follower_->stopping = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(follower_->stop, &one, sizeof one);
  // A follower waiting for room on a full queue gives up once the queue is
  // closed; a failed send puts nothing on it, so closing it before the
  // follower has ended is safe, and receivers still get what it holds.
  NewFilePathChan->Close();
  bool ended;
  {
    std::unique_lock lk(endMu_);
    ended = ended_.wait_for(lk, std::chrono::seconds(1), [&] { return !running_.load(); });
  }
  notice(ended ? "All monitoring tasks finished.\n" : "Timed out waiting for monitoring tasks to finish.\n");
  thread_.Join();
  closeFd(follower_->stop);
}

void LogParser::handleNewLine(std::string_view line) {
  auto path = extractFilePath(line, NewLogPattern());
  if (!path) return;
  std::uint64_t h = HashFilePath(*path);
  {
    std::shared_lock lk(PredictedFilePathsMutex);
    if (PredictedFilePaths.contains(h)) return;
  }
  bool entered;
  {
    std::unique_lock lk(NewFilePathsMutex);
    entered = NewFilePaths.try_emplace(h, *path).second;
  }
  // Waits while the queue is full, holding no lock.
  if (entered) NewFilePathChan->Send(std::move(*path));
}

void LogParser::watchLoop() {
  Follower& f = *follower_;
  std::vector<char> buf(kReadBuffer);

  // Reads what was appended to f.fd since the last read and handles each
  // complete line. A partial last line is kept until its line end arrives,
  // so a line written in two pieces is examined once, whole.
  auto drain = [&] {
    struct stat st {};
    if (::fstat(f.fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < f.consumed) {
      notice("New log file truncated; reading it from the start\n");
      ::lseek(f.fd, 0, SEEK_SET);
      f.consumed = 0;
      consumed_ = 0;
      f.tail.clear();
      f.skipping = false;
    }
    while (!f.stopping) {
      ssize_t n = ::read(f.fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) notice("Error reading new log file: " + zerr::ErrnoText(errno) + "\n");
        return;
      }
      if (n == 0) return;
      f.consumed += static_cast<std::uint64_t>(n);
      std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
      while (!chunk.empty() && !f.stopping) {
        std::size_t nl = chunk.find('\n');
        std::size_t piece = nl == std::string_view::npos ? chunk.size() : nl + 1;
        if (f.skipping) {
          if (nl != std::string_view::npos) f.skipping = false;
        } else if (f.tail.size() + piece > kMaxLine) {
          notice("Skipping a new log line longer than " + std::to_string(kMaxLine) + " bytes\n");
          f.tail.clear();
          f.skipping = nl == std::string_view::npos;
        } else if (nl == std::string_view::npos) {
          f.tail.append(chunk);
        } else if (f.tail.empty()) {
          handleNewLine(chunk.substr(0, piece));
        } else {
          f.tail.append(chunk.substr(0, piece));
          handleNewLine(f.tail);
          f.tail.clear();
        }
        chunk.remove_prefix(piece);
      }
      consumed_ = f.consumed;
    }
  };

  // After an event: read on, then look whether the name now stands for
  // another file (a rotation) and follow that one from its start.
  auto sync = [&] {
    drain();
    struct stat st {};
    if (f.stopping || ::stat(NewLogFilePath.c_str(), &st) != 0) return;  // gone for now: wait for it
    if (st.st_dev == f.dev && st.st_ino == f.ino) return;
    if (!S_ISREG(st.st_mode)) {
      notice("Error opening new log file: " + NewLogFilePath + " is not a regular file\n");
      return;
    }
    int fd = ::open(NewLogFilePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      notice("Error opening new log file: " + zerr::ErrnoText(errno) + "\n");
      return;
    }
    struct stat fst {};
    if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
      ::close(fd);
      return;
    }
    int wd = ::inotify_add_watch(f.inotify, NewLogFilePath.c_str(), kFileMask);
    if (wd < 0) notice("Watcher error: " + zerr::ErrnoText(errno) + "\n");
    if (f.fileWd >= 0 && f.fileWd != wd) ::inotify_rm_watch(f.inotify, f.fileWd);
    f.fileWd = wd;
    ::close(f.fd);
    f.fd = fd;
    f.dev = fst.st_dev;
    f.ino = fst.st_ino;
    f.consumed = 0;
    consumed_ = 0;
    f.tail.clear();
    f.skipping = false;
    notice("New log file replaced; reading it from the start\n");
    drain();
  };

  alignas(inotify_event) char events[4096 + sizeof(inotify_event) + NAME_MAX + 1];
  while (!f.stopping) {
    pollfd p[2] = {{f.stop, POLLIN, 0}, {f.inotify, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      notice("Watcher error: " + zerr::ErrnoText(errno) + "\n");
      break;
    }
    if (p[0].revents) break;
    bool wanted = false;
    for (;;) {
      ssize_t n = ::read(f.inotify, events, sizeof events);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) notice("Watcher error: " + zerr::ErrnoText(errno) + "\n");
        break;
      }
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<const inotify_event*>(events + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          // Events were lost; reading by offset catches up all the same.
          notice("Watcher error: event queue overflow\n");
          wanted = true;
        } else if (ev->wd == f.fileWd) {
          if (ev->mask & IN_IGNORED) f.fileWd = -1;
          if (ev->mask & (IN_MODIFY | IN_MOVE_SELF | IN_DELETE_SELF)) wanted = true;
        } else if (ev->wd == f.dirWd) {
          if (ev->mask & IN_IGNORED) {
            notice("Watcher error: the new log file's directory is gone\n");
            f.dirWd = -1;
          } else if (ev->len > 0 && f.base == ev->name) {
            wanted = true;
          }
        }
      }
    }
    if (wanted) sync();
  }
}

}  // namespace logparser
