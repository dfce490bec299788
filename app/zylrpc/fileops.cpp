// Directory listings, attributes and namespace changes of the file service.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/zylrpc/fileops.h"
#include "app/zylrpc/service.h"
#include "pkg/util/util_os_error/os_error.h"
#include "pkg/util/zlog/log.h"

namespace zylrpc {

const char* const kTimeRangeError = "Time.MarshalJSON: year outside of range [0,9999]";

bool TimeEncodable(const zjson::Time& t) {
  std::int64_t local = t.sec + t.offset;
  return local >= -62167219200LL && local <= 253402300799LL;
}

// ---- listing parts -------------------------------------------------------------

void ListParts::Reserve(std::size_t entries) {
  // About the size of one entry's record; more than most, so a batch
  // rarely grows its text more than once.
  reserve_ = std::min(entries, kListBatch) * 448;
  text_.reserve(reserve_);
}

std::string& ListParts::Next() {
  text_.push_back(count_ == 0 ? '[' : ',');
  return text_;
}

void ListParts::Spoil(zerr::Error err) {
  if (!failure_) failure_ = std::move(err);
}

std::string ListParts::Close() {
  std::string t = std::move(text_);
  text_ = {};
  if (count_ == 0) t = sent_ > 0 && style_.nullAfterFull ? "null" : "[]";
  else t.push_back(']');
  if (style_.lineFeed) t.push_back('\n');
  count_ = 0;
  return t;
}

bool ListParts::Added() {
  if (++count_ < kListBatch) return true;
  if (failure_) return false;
  Outgoing part;
  part.Data = zjson::Bytes(Close());
  // The next batch is about as long as this one.
  reserve_ = std::max(reserve_, part.Data.size());
  ++sent_;
  // The previous part must have reached the connection before this one is
  // queued, so at most one finished batch waits while the next is built.
  if (!out_.WaitUnsent(0) || !out_.Partial(part)) return false;  // the caller is gone
  part = {};
  text_.reserve(reserve_);
  return true;
}

zerr::Result<std::string> ListParts::Finish() {
  if (failure_) return zerr::Fail(failure_);
  return Close();
}

namespace impl {

namespace {

using util_os_error::TryOSErrorCode;
using zerr::Error;

// The JSON argument in the first data slot ("" when absent).
std::string_view Arg0(const Incoming& in) {
  if (!in.Data) return {};
  return (*in.Data)[0].str();
}

// The last element of a path, as a directory listing names it.
std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

// The directory part of a path, cleaned ("." when there is none).
std::string DirOf(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, i + 1));
}

// The target of a symbolic link, or nullopt when it cannot be read.
std::optional<std::string> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

Error Lstat(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) return Error::Path("lstat", path, errno);
  return {};
}

void Fail(Outgoing& out, std::string message, std::int64_t code) {
  out.Message = std::move(message);
  out.Error = code;
}

// ---- listing -------------------------------------------------------------------

// Tells whether a directory's own entries can be read, by reading its first
// block of entries.
Error ProbeDirectory(int parentFd, const std::string& name, const std::string& fullPath) {
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error::Path("open", fullPath, errno);
  alignas(8) char buf[4096];
  long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
  int e = errno;
  ::close(fd);
  if (n < 0) return Error::Path("readdirent", fullPath, e);
  return {};
}

void ListFailure(Out& out, const Error& err) {
  Outgoing fin;
  fin.Message = "ERROR: rpc Readdir failed OnPrem Client : " + err.text();
  // A directory this side may not read is refused like a mount point.
  const bool refused = (err.kind() == zerr::Kind::Path || err.kind() == zerr::Kind::Sys) &&
                       (err.code() == EACCES || err.code() == EPERM);
  fin.Error = refused ? 30000 : TryOSErrorCode(err);
  out.Final(fin);
}

void ReaddirCommon(const Incoming& in, Out& out) {
  const std::string& path = in.Message;
  // The added separator makes a link to a directory list that directory.
  DIR* d = ::opendir((path + "/").c_str());
  if (!d) {
    Error err = Error::Path("open", path, errno);
    zlog::Printf("ERROR: Readdir entry {} : {}\n", path, err.text());
    ListFailure(out, err);
    return;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* de = ::readdir(d);
    if (!de) {
      if (errno != 0) {
        Error err = Error::Path("readdirent", path, errno);
        ::closedir(d);
        zlog::Printf("ERROR: Readdir entry {} : {}\n", path, err.text());
        ListFailure(out, err);
        return;
      }
      break;
    }
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());

  const int dfd = ::dirfd(d);
  const EntryDescriber describe(in.Passthrough);
  ListParts parts(out, {zjson::Mode::Standard, false, false});
  parts.Reserve(names.size());
  struct stat st {};
  for (const auto& name : names) {
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      std::string full = JoinPath(path, name);
      zlog::Printf("ERROR: Readdir entry {} : {}\n", full, Error::Path("lstat", full, errno).text());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      std::string full = JoinPath(path, name);
      if (auto err = ProbeDirectory(dfd, name, full)) {
        zlog::Printf("ERROR: Readdir entry {} : {}\n", full, err.text());
        continue;
      }
    }
    if (!describe.AppendFileInfoWithLink(parts.Next(), name, st, parts.mode()))
      parts.Spoil(Error::Msg(kTimeRangeError));
    if (!parts.Added()) {
      ::closedir(d);
      if (const auto& err = parts.failure()) {
        zlog::Printf("ERROR: {}\n", err.text());
        zlog::Printf("ERROR: rpc Readdir failed OnPrem Client : {}", err.text());
        ListFailure(out, err);
      }
      return;  // or the caller is gone
    }
  }
  ::closedir(d);

  Outgoing fin;
  auto enc = parts.Finish();
  if (!enc) {
    zlog::Printf("ERROR: {}\n", enc.error().text());
    zlog::Printf("ERROR: Readdir: Marshal of Json failed : {}", enc.error().text());
    fin.Message = "ERROR: Readdir: Marshal of Json failed : " + enc.error().text();
    // A code, so the caller does not take the cut listing for a whole one.
    fin.Error = TryOSErrorCode(enc.error());
  } else {
    fin.Data = zjson::Bytes(std::move(*enc));
  }
  out.Final(fin);
}

// ---- rename helpers --------------------------------------------------------------

std::string AbsPath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return p;
  return std::string(buf) + "/" + p;
}

// The path with every directory above its last element resolved physically
// (links, "." and ".."); missing directories are kept as text. The last
// element is not followed: a rename acts on the link itself.
std::string Canon(std::string p, int depth = 0) {
  p = AbsPath(p);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string last = Base(p);
  if (p == "/" || last == "." || last == ".." || depth > 64) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf)) return buf;
    return CleanPath(p);
  }
  std::string parent = p.substr(0, p.rfind('/'));
  if (parent.empty()) parent = "/";
  char buf[PATH_MAX];
  std::string cp = ::realpath(parent.c_str(), buf) ? std::string(buf) : Canon(parent, depth + 1);
  return cp == "/" ? "/" + last : cp + "/" + last;
}

bool Within(const std::string& child, const std::string& parent) {
  if (parent == "/") return child.size() > 1 && child[0] == '/';
  return child.size() > parent.size() && child.compare(0, parent.size(), parent) == 0 && child[parent.size()] == '/';
}

// True when renaming s to t would first remove s itself or a tree that holds
// s, or would move s into its own subtree, or when t is s itself.
bool RenameOverlaps(const std::string& s, const struct stat& sst, const std::string& t) {
  std::string cs = Canon(s), ct = Canon(t);
  if (cs == ct || Within(ct, cs) || Within(cs, ct)) return true;
  // The same directory reached through another name (a bind mount).
  struct stat tst {};
  if (::lstat(t.c_str(), &tst) != 0 || tst.st_dev != sst.st_dev || tst.st_ino != sst.st_ino) return false;
  if (S_ISDIR(sst.st_mode)) return true;
  // One file under two names: two hard links, unless both names are one
  // entry of one directory reached through another name (a bind mount).
  auto dirOf = [](const std::string& p) {
    size_t i = p.rfind('/');
    return i == std::string::npos ? std::string(".") : p.substr(0, i + 1);
  };
  struct stat sd {}, td {};
  return Base(s) == Base(t) && ::stat(dirOf(s).c_str(), &sd) == 0 && ::stat(dirOf(t).c_str(), &td) == 0 &&
         sd.st_dev == td.st_dev && sd.st_ino == td.st_ino;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Path("mkdir", path, ENOTDIR);
  }
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t i = p.rfind('/');
  if (i != std::string::npos && i > 0) {
    if (auto err = MkdirAll(p.substr(0, i), mode)) return err;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int e = errno;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::Path("mkdir", p, e);
  }
  return {};
}

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error::Path("unlinkat", path, ec.value());
  return {};
}

// Moves path to a new name in its directory dir (nothing is replaced there)
// and returns that name.
zerr::Result<std::string> SetAside(const std::string& path, const std::string& dir) {
  static std::atomic<std::uint64_t> seq{0};
  const std::string base = Base(path).substr(0, 160);
  for (int i = 0; i < 100; ++i) {
    std::string name = JoinPath(dir, "." + base + ".zylrename." + std::to_string(::getpid()) + "." +
                                         std::to_string(seq.fetch_add(1)));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return name;
    int e = errno;
    if (e == EINVAL) {  // a file system without the flag: the name is checked first
      struct stat st {};
      if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) {
        if (::rename(path.c_str(), name.c_str()) == 0) return name;
        e = errno;
      } else {
        e = EEXIST;
      }
    }
    if (e != EEXIST) return zerr::Fail(Error::Path("rename", path, e));
  }
  return zerr::Fail(Error::Path("rename", path, EEXIST));
}

std::atomic<bool> markerTried{false};

void CreateConnectionMarker() {
  const char* project = std::getenv("ZYLVANTA_PROJECT");
  std::string name = std::string("./zylvanta_connection.log.") + (project ? project : "");
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::printf("Failed to create %s, error %s\n", name.c_str(), Error::Path("open", name, errno).text().c_str());
    std::fflush(stdout);
    return;
  }
  ::close(fd);
}

}  // namespace

zerr::Error Readdir(const Incoming& in, Out& out, bool onprem) {
  if (onprem && IsMountPoint(in.Message)) {
    zlog::Printf("Readdir: {} is a mount point", in.Message);
    return Error::Msg("ERR_SLOPPY_AUTOMOUNTPATH");
  }
  ReaddirCommon(in, out);
  return {};
}

// ---- attributes ------------------------------------------------------------------

zerr::Error GetAttrib(const Incoming& in, Outgoing& out, bool onprem) {
  if (onprem && !markerTried.exchange(true)) CreateConnectionMarker();
  const std::string& path = in.Message;
  struct stat st {};
  if (auto err = Lstat(path, st)) {
    zlog::Printf("ERROR: rpc GetAttrib failed OnPrem Client : {}", err.text());
    Fail(out, "ERROR: rpc GetAttrib failed OnPrem Client : " + err.text(), TryOSErrorCode(err));
    return {};
  }
  FileInfoWithLink f;
  f.Fileinfo = OStoZylFileInfo(Base(path), st, "");
  if (S_ISLNK(st.st_mode)) {
    // Read at the requested path itself, not at its last element.
    f.TargetLink = ReadLink(path).value_or("");
    if (DebugLink()) zlog::Printf("Readlink: {} to {} \n", path, f.TargetLink);
  }
  if (!TimeEncodable(f.Fileinfo.ModTime)) {
    zlog::Printf("ERROR: {}\n", kTimeRangeError);
    return Error::Msg(kTimeRangeError);
  }
  out.Data = zjson::Bytes(zjson::Marshal(std::vector<FileInfoWithLink>{std::move(f)}));
  out.Message = path;
  return {};
}

zerr::Error SetAttrib(const Incoming& in, Outgoing& out, bool) {
  const std::string& path = in.Message;
  std::uint32_t word = 0;
  if (auto err = zjson::Unmarshal(Arg0(in), word)) {
    zlog::Printf("ERROR: SetAttrib: Json decode failed for {}\n", path);
    Fail(out, "ERROR: rpc SetAttrib failed OnPrem Client : " + err.text(), 5);
    return {};
  }
  if (::chmod(path.c_str(), mode::ToStat(word) & 07777) != 0) {
    Error err = Error::Path("chmod", path, errno);
    zlog::Printf("ERROR: rpc SetAttrib failed OnPrem Client : {}", err.text());
    Fail(out, "ERROR: rpc SetAttrib failed OnPrem Client : " + err.text(), TryOSErrorCode(err));
    return {};
  }
  out.Message = path;
  return {};
}

zerr::Error Readlink(const Incoming& in, Outgoing& out, bool) {
  const std::string& path = in.Message;
  struct stat st {};
  if (auto err = Lstat(path, st)) {
    zlog::Printf("ERROR: rpc Readlink failed OnPrem Client : {}", err.text());
    Fail(out, "ERROR: rpc Readlink failed OnPrem Client : " + err.text(), TryOSErrorCode(err));
    return {};
  }
  std::string target;
  if (S_ISLNK(st.st_mode)) {
    target = ReadLink(path).value_or("");
    if (DebugLink()) zlog::Printf("Readlink: {} to {} \n", path, target);
  }
  auto enc = EncodeFileInfo({Entry{Base(path), st}}, "");
  if (!enc) return enc.error();
  out.Data = zjson::Bytes(std::move(*enc));
  out.Message = std::move(target);
  return {};
}

// ---- namespace -------------------------------------------------------------------

zerr::Error Rename(const Incoming& in, Outgoing& out) {
  const std::string& src = in.Message;
  std::string dst;
  if (auto err = zjson::Unmarshal(Arg0(in), dst)) {
    zlog::Printf("ERROR: RenameCommon: Json decode failed for {}\n", src);
    Fail(out, "ERROR: rpc Rename failed OnPrem Client " + src + " " + dst + err.text(), 5);
    return {};
  }
  struct stat sst {};
  if (::lstat(src.c_str(), &sst) != 0) {
    out.Message = src;  // nothing to rename
    return {};
  }
  if (dst.empty()) {
    Error err = Error::Msg("rename " + src + " : " + zerr::ErrnoText(ENOENT));
    zlog::Printf("ERROR: rpc Rename failed OnPrem Client {} {}", src, err.text());
    Fail(out, "ERROR: rpc Rename failed OnPrem Client " + src + " " + err.text(), TryOSErrorCode(err));
    return {};
  }
  if (RenameOverlaps(src, sst, dst)) {
    std::string text = "rename " + src + " " + dst +
                       ": invalid argument (the new path is the old path, lies below it or contains it)";
    zlog::Printf("ERROR: rpc Rename refused: {}", text);
    Fail(out, "ERROR: rpc Rename failed OnPrem Client " + src + " " + dst + text, 22);
    return {};
  }
  std::string parent = DirOf(dst);
  struct stat pst {};
  if (::stat(parent.c_str(), &pst) != 0 && errno == ENOENT) {
    if (auto err = MkdirAll(parent, 0777)) {
      zlog::Printf("ERROR: Rename: Could not mkdir file {}, error : {}", parent, err.text());
      Fail(out, "ERROR: Rename: Could not mkdir file " + parent + ", error : " + err.text(), TryOSErrorCode(err));
      return {};
    }
  }
  auto renameFailed = [&](int e) {
    Error err = Error::Msg("rename " + src + " " + dst + ": " + zerr::ErrnoText(e));
    zlog::Printf("ERROR: rpc Rename failed OnPrem Client {} {}{}", src, dst, err.text());
    Fail(out, "ERROR: rpc Rename failed OnPrem Client " + src + " " + dst + err.text(), TryOSErrorCode(err));
    return zerr::Error{};
  };
  struct stat tst {};
  const bool targetThere = ::lstat(dst.c_str(), &tst) == 0;
  if (targetThere && tst.st_dev == sst.st_dev && tst.st_ino == sst.st_ino) {
    // Two names of one file: rename(2) would keep both. The old name goes,
    // as it does when the target is replaced.
    if (::unlink(src.c_str()) != 0) return renameFailed(errno);
    out.Message = src;
    return {};
  }
  // The target is replaced in one step where the system can; a failure
  // then leaves both names as they were.
  if (::rename(src.c_str(), dst.c_str()) == 0) {
    out.Message = src;
    return {};
  }
  const int e = errno;
  const bool kindInTheWay = e == ENOTEMPTY || e == EEXIST || e == EISDIR || e == ENOTDIR;
  if (!targetThere || !kindInTheWay) return renameFailed(e);
  // A non-empty directory or an entry of another kind gives way: it is
  // moved aside, removed once the rename is done and put back if the
  // rename fails.
  auto aside = SetAside(dst, parent);
  if (!aside) {
    zlog::Printf("ERROR: Rename failed to unlink: {}, error : {}", dst, aside.error().text());
    Fail(out, "ERROR: Rename failed to unlink: " + dst + ", error : " + aside.error().text(),
         TryOSErrorCode(aside.error()));
    return {};
  }
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    const int e2 = errno;
    if (::rename(aside->c_str(), dst.c_str()) != 0)
      zlog::Printf("ERROR: Rename could not put back {} as {}: {}", *aside, dst, zerr::ErrnoText(errno));
    return renameFailed(e2);
  }
  if (auto err = RemoveAll(*aside)) zlog::Printf("ERROR: Rename failed to unlink: {}, error : {}", *aside, err.text());
  out.Message = src;
  return {};
}

zerr::Error Unlink(const Incoming& in, Outgoing& out) {
  const std::string& path = in.Message;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    out.Message = path;
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    // Only an empty directory goes; its contents are never removed.
    if (::rmdir(path.c_str()) != 0) {
      Error err = Error::Sys(errno);
      zlog::Printf("ERROR: failed to unlink: {} Error: {}", path, err.text());
      Fail(out, "ERROR: failed to unlink: " + path + " Error: " + err.text(), TryOSErrorCode(err));
      return {};
    }
  } else if (::unlink(path.c_str()) != 0) {
    Error err = Error::Path("remove", path, errno);
    zlog::Printf("rpc Unlink failed OnPrem Client : {}", err.text());
    Fail(out, "rpc Unlink failed OnPrem Client : " + err.text(), TryOSErrorCode(err));
    return {};
  }
  out.Message = path;
  return {};
}

zerr::Error Mkdir(const Incoming& in, Outgoing& out) {
  const std::string& path = in.Message;
  std::vector<FileInfoWithLink> list;
  if (auto err = zjson::Unmarshal(Arg0(in), list)) {
    zlog::Printf("ERROR: Mkdir FileInfo decode error {}", err.text());
    Fail(out, "ERROR: Mkdir FileInfo decode error " + err.text(), 5);
    return {};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    out.Message = path;  // already there, whatever it is
    return {};
  }
  int e = errno;
  if (e != ENOENT) {
    zlog::Printf("ERROR: mkdir  {} stat, error {}\n", path, Error::Path("stat", path, e).text());
    out.Message = path;
    return {};
  }
  if (list.empty()) {
    std::string text = "mkdir " + path + ": no mode given (empty directory description)";
    zlog::Printf("ERROR: mkdir failed  {}, error : {}", path, text);
    Fail(out, "ERROR: mkdir failed  " + path + ", error : " + text, 22);
    return {};
  }
  mode_t m = mode::ToStat(list.front().Fileinfo.Mode) & 07777;
  if (::mkdir(path.c_str(), m) != 0) {
    Error err = Error::Path("mkdir", path, errno);
    zlog::Printf("ERROR: mkdir failed  {}, error : {}", path, err.text());
    Fail(out, "ERROR: mkdir failed  " + path + ", error : " + err.text(), TryOSErrorCode(err));
    return {};
  }
  out.Message = path;
  return {};
}

zerr::Error Ftruncate(const Incoming& in, Outgoing& out) {
  const std::string& path = in.Message;
  std::uint64_t size = 0;
  if (auto err = zjson::Unmarshal(Arg0(in), size)) {
    zlog::Printf("ERROR: Ftruncate: Json decode failed for {}\n", path);
    Fail(out, "ERROR: Ftruncate Error " + path + " : " + err.text(), 5);
    return {};
  }
  if (size > static_cast<std::uint64_t>(INT64_MAX)) {
    Error err = Error::Path("truncate", path, EINVAL);
    zlog::Printf("ERROR: Ftruncate Error {} : {}", path, err.text());
    Fail(out, "ERROR: Ftruncate Error " + path + " : " + err.text(), TryOSErrorCode(err));
    return {};
  }
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
    int e = errno;
    Error err = Error::Path("truncate", path, e);
    zlog::Printf("ERROR: Ftruncate Error {} : {}", path, err.text());
    Fail(out, "ERROR: Ftruncate Error " + path + " : " + err.text(), e == ENOENT ? 2 : TryOSErrorCode(err));
    return {};
  }
  out.Message = path;
  return {};
}

zerr::Error Fchmod(const Incoming& in, Outgoing& out) {
  const std::string& path = in.Message;
  std::uint32_t m = 0;
  if (auto err = zjson::Unmarshal(Arg0(in), m)) {
    // Refused rather than applied as mode 0.
    zlog::Printf("ERROR: Fchmod: Json decode failed for {}\n", path);
    Fail(out, "ERROR: Fchmod: Json decode failed for " + path + " : " + err.text(), 5);
    return {};
  }
  if (::chmod(path.c_str(), m & 07777) != 0 && DebugMode())
    zlog::Printf("Fchmod {} {:o}: {}", path, m, zerr::ErrnoText(errno));
  out.Message = path;
  return {};
}

namespace {
timespec ToTimespec(const Timeval& tv) {
  // Microseconds beyond a second carry into the seconds.
  // Wide arithmetic: values from the peer may sit at the ends of the range,
  // which are clamped rather than wrapped.
  __int128 sec = static_cast<__int128>(tv.Sec) + tv.Usec / 1000000;
  std::int64_t usec = tv.Usec % 1000000;
  if (usec < 0) {
    usec += 1000000;
    sec -= 1;
  }
  sec = std::clamp<__int128>(sec, std::numeric_limits<time_t>::min(), std::numeric_limits<time_t>::max());
  return timespec{static_cast<time_t>(sec), static_cast<long>(usec * 1000)};
}
}  // namespace

zerr::Error Utimes(const Incoming& in, Outgoing& out) {
  const std::string& path = in.Message;
  std::vector<Timeval> times;
  if (auto err = zjson::Unmarshal(Arg0(in), times)) {
    zlog::Printf("ERROR: Utimes: Json decode failed for {}\n", path);
    Fail(out, "ERROR: Utimes Error " + path + " : " + err.text(), 5);
    return {};
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    out.Message = path;
    return {};
  }
  Error err;
  int e = 0;
  if (times.size() != 2) {
    e = EINVAL;
  } else {
    timespec ts[2] = {ToTimespec(times[0]), ToTimespec(times[1])};
    if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) e = errno;
  }
  if (e != 0) {
    err = Error::Sys(e);
    zlog::Printf("ERROR: Utimes Error {} : {}", path, err.text());
    Fail(out, "ERROR: Utimes Error " + path + " : " + err.text(), e == ENOENT ? 2 : TryOSErrorCode(err));
    return {};
  }
  out.Message = path;
  return {};
}

zerr::Error Logpath(const Incoming& in, Outgoing&) {
  zlog::Printf("Readpath: {}\n", in.Message);
  return {};
}

}  // namespace impl
}  // namespace zylrpc
