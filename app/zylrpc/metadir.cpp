// ReadMetadir: the records (".stat" files) of one directory of the cloud
// cache, each joined with a description of the entry's data file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/zylrpc/fileops.h"
#include "app/zylrpc/service.h"
#include "pkg/util/util_os_error/os_error.h"
#include "pkg/util/zlog/log.h"

namespace zylrpc {
namespace impl {

namespace {

using util_os_error::TryOSErrorCode;
using zerr::Error;

constexpr std::string_view kStat = ".stat";

bool EndsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

// A name that joins a cleaned directory as it stands: no separator, not
// empty, neither "." nor "..".
bool PlainElement(std::string_view n) { return !n.empty() && n != "." && n != ".." && n.find('/') == n.npos; }

// dir + "/" + name as JoinPath gives it, for a plain element name and a
// non-empty directory.
std::string JoinPlain(const std::string& cleanDir, std::string_view name) {
  if (cleanDir == ".") return std::string(name);
  std::string p;
  p.reserve(cleanDir.size() + 1 + name.size());
  if (cleanDir != "/") p = cleanDir;
  p += '/';
  p.append(name);
  return p;
}

// Where the records of one metadata directory have their data entries:
// <root>/meta/<rel>.stat -> <root>/data/<rel>.
class DataPaths {
 public:
  explicit DataPaths(const std::string& root)
      : metaRoot_(JoinPath(root, "meta")), dataRoot_(JoinPath(root, "data")) {}
  ~DataPaths() {
    if (dirFd_ >= 0) ::close(dirFd_);
  }

  // The data path of the record at recordPath.
  std::string Of(std::string rel) const {
    if (rel.size() >= metaRoot_.size() && rel.compare(0, metaRoot_.size(), metaRoot_) == 0 &&
        (rel.size() == metaRoot_.size() || rel[metaRoot_.size()] == '/' || metaRoot_ == "/"))
      rel.erase(0, metaRoot_.size());
    if (EndsWith(rel, kStat)) rel.resize(rel.size() - kStat.size());
    return JoinPath(dataRoot_, rel);
  }

  // Prepares the walk of one cleaned, absolute metadata directory: its
  // records' data entries then all lie in one data directory, opened once.
  void ForDirectory(const std::string& dir) {
    if (dir.empty() || dir[0] != '/' || dir == "/") return;
    // The directory's data path, as Of gives it for a record "<dir>/x.stat"
    // less the "/x" (a plain element joins a cleaned path as it stands).
    std::string probe = Of(dir + "/x.stat");
    if (!EndsWith(probe, "/x")) return;
    dataDir_ = probe.substr(0, probe.size() - 2);
    if (dataDir_.empty()) dataDir_ = "/";
    dirFd_ = ::open(dataDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH);
  }

  // Lstat of the data entry of record `name` of the prepared directory
  // (recordPath when the walk was not prepared or the name is not plain).
  Error Lstat(const std::string& recordPath, std::string_view name, std::string& dataPath, struct stat& st) const {
    std::string_view stem = name.substr(0, name.size() - kStat.size());
    if (dirFd_ >= 0 && PlainElement(stem)) {
      dataPath = JoinPlain(dataDir_, stem);
      std::string s(stem);
      if (::fstatat(dirFd_, s.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return {};
    } else {
      dataPath = Of(recordPath);
      if (::lstat(dataPath.c_str(), &st) == 0) return {};
    }
    return Error::Path("lstat", dataPath, errno);
  }

 private:
  const std::string metaRoot_, dataRoot_;
  std::string dataDir_;
  int dirFd_ = -1;
};

// One record as read from the cache tree.
struct Record {
  ZylHeader header;
  std::string dataName;  // the data entry's base name
  struct stat st {};     // lstat of the data entry
};

// Reads one record: its 40-byte header from the record file (links
// followed), opened at dirFd (or the working directory) under `open`, and
// the lstat of its data entry. knownRegular: the directory listing already
// tells that the record file is a regular file.
Error ReadRecord(int dirFd, const char* open, const std::string& recordPath, std::string_view name,
                 bool knownRegular, const DataPaths& paths, Record& rec) {
  // Non-blocking, so a named pipe among the records cannot hold the task.
  int fd = ::openat(dirFd, open, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::Path("open", recordPath, errno);
  if (!knownRegular) {
    struct stat rst {};
    if (::fstat(fd, &rst) != 0) {
      int e = errno;
      ::close(fd);
      return Error::Path("stat", recordPath, e);
    }
    if (!S_ISREG(rst.st_mode)) {
      ::close(fd);
      return Error::Path("read", recordPath, S_ISDIR(rst.st_mode) ? EISDIR : EINVAL);
    }
  }
  unsigned char hdr[ZylHeader::kSize];
  size_t got = 0;
  while (got < sizeof hdr) {
    ssize_t r = ::pread(fd, hdr + got, sizeof hdr - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got < sizeof hdr) return Error::Msg("read " + recordPath + ": unexpected EOF");

  std::string dataPath;
  if (auto err = paths.Lstat(recordPath, name, dataPath, rec.st)) return err;
  rec.header = ZylHeader::Decode(hdr);
  rec.dataName = BaseName(dataPath);
  return {};
}

void EncodeFailure(Out& out, const Error& err) {
  zlog::Printf("ERROR: Marshal of Json failed : {}", err.text());
  Outgoing fin;
  fin.Message = "ERROR: Marshal of Json failed : " + err.text();
  // A code, so the caller does not take the cut listing for a whole one.
  fin.Error = TryOSErrorCode(err);
  out.Final(fin);
}

void WalkFailure(Out& out, const std::string& path, const Error& err) {
  zlog::Printf("ERROR: ReadMetadir failed {} \n", path);
  Outgoing fin;
  fin.Message = "ERROR: rpc ReadMetadir failed OnPrem Client : " + err.text();
  fin.Error = TryOSErrorCode(err);
  out.Final(fin);
}

void readMetadirCommon(const Incoming& in, Out& out) {
  const std::string& path = in.Message;
  const std::string& root = in.Passthrough;
  const EntryDescriber describe(root);
  DataPaths paths(root);
  // The first part starts as an empty list; a part after a full one as an
  // absent list ("null").
  ListParts parts(out, {zjson::Mode::Plain, true, true});
  auto add = [&](std::string_view recordName, const Record& rec) {
    if (!describe.AppendMetaInfo(parts.Next(), recordName, rec.header, rec.dataName, rec.st, parts.mode()))
      parts.Spoil(Error::Msg(kTimeRangeError));
    return parts.Added();
  };

  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    // Single-record mode: the requested path is a link to one record.
    Record rec;
    if (auto err = ReadRecord(AT_FDCWD, path.c_str(), path, BaseName(path), false, paths, rec)) {
      zlog::Printf("ERROR: ReadMetadir {} : {}", path, err.text());
      return;  // no final part: the caller gets "Unexpected error while reading file"
    }
    add(path, rec);
  } else {
    std::string dir = CleanPath(path);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      WalkFailure(out, path, Error::Path("lstat", dir, errno));
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      WalkFailure(out, path, Error::Msg("readdirent " + dir + ": not a directory"));
      return;
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      // The directory went away or may not be read: nothing to list.
      zlog::Printf("ERROR: ReadMetadir {} : {}", dir, Error::Path("open", dir, errno).text());
    } else {
      const int dfd = ::dirfd(d);
      paths.ForDirectory(dir);
      for (;;) {
        errno = 0;
        dirent* de = ::readdir(d);
        if (!de) {
          if (errno != 0) {
            Error err = Error::Path("readdirent", dir, errno);
            ::closedir(d);
            WalkFailure(out, path, err);
            return;
          }
          break;
        }
        std::string_view name = de->d_name;
        if (name == "." || name == ".." || !EndsWith(name, kStat)) continue;
        unsigned char type = de->d_type;
        if (type == DT_UNKNOWN) {
          struct stat est {};
          if (::fstatat(dfd, de->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = S_ISDIR(est.st_mode) ? DT_DIR : S_ISLNK(est.st_mode) ? DT_LNK : S_ISREG(est.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type != DT_REG && type != DT_LNK) continue;  // subdirectories are not entered
        std::string recordPath = JoinPlain(dir, name);
        Record rec;
        if (auto err = ReadRecord(dfd, de->d_name, recordPath, name, type == DT_REG, paths, rec)) {
          zlog::Printf("ERROR: ReadMetadir {} : {}", recordPath, err.text());
          continue;
        }
        if (!add(name, rec)) {
          ::closedir(d);
          if (parts.failure()) EncodeFailure(out, parts.failure());
          return;  // or the caller is gone
        }
      }
      ::closedir(d);
    }
  }

  auto enc = parts.Finish();
  if (!enc) {
    EncodeFailure(out, enc.error());
    return;
  }
  Outgoing fin;
  fin.Data = zjson::Bytes(std::move(*enc));
  out.Final(fin);
}

}  // namespace

zerr::Error ReadMetadir(const Incoming& in, Out& out) {
  readMetadirCommon(in, out);
  return {};
}

}  // namespace impl
}  // namespace zylrpc
