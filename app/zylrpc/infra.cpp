// UpdateInfra (the cloud side's infra file) and Getautofs (the mount-point
// probe as a method of its own).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "app/zylrpc/fileops.h"
#include "app/zylrpc/service.h"
#include "pkg/util/zlog/log.h"

namespace zylrpc {

namespace {

std::mutex infraMu;
std::optional<std::string> infraOverride;
std::atomic<unsigned> tempSeq{0};

std::string InfraPath() {
  std::lock_guard lk(infraMu);
  return infraOverride.value_or(kInfraFile);
}

// Writes content into a new file beside path and renames it into place, so
// readers see the old content or the new one, never a part. An existing
// file's mode (and, where allowed, owner) carries over.
zerr::Error ReplaceFile(const std::string& path, std::string_view content) {
  std::string tmp = fmt::format("{}.tmp.{}.{}", path, ::getpid(), tempSeq.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return zerr::Error::Path("open", tmp, errno);
  auto fail = [&](zerr::Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) {
    if (::fchmod(fd, old.st_mode & 07777) != 0) return fail(zerr::Error::Path("chmod", tmp, errno));
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Only a privileged process may give the file away; keep ours then.
    }
  }
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(zerr::Error::Path("write", tmp, errno));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(zerr::Error::Path("sync", tmp, errno));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return zerr::Error::Path("close", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return zerr::Error::Msg("rename " + tmp + " " + path + ": " + zerr::ErrnoText(e));
  }
  return {};
}

}  // namespace

void SetInfraPathForTest(std::optional<std::string> path) {
  std::lock_guard lk(infraMu);
  infraOverride = std::move(path);
}

namespace impl {

zerr::Error UpdateInfra(const Incoming& in, Outgoing&) {
  std::string_view content = in.Data ? std::string_view((*in.Data)[0].str()) : std::string_view{};
  if (auto err = ReplaceFile(InfraPath(), content)) {
    zlog::Printf("ERROR: writing file, error {}\n", err.text());
    return zerr::Error::Msg("ERROR: writing file");
  }
  return {};
}

zerr::Error Getautofs(const Incoming& in, Outgoing& out) {
  if (in.Message.empty()) {
    zlog::Print("OnpremRpc Getautofs empty directory name");
    out.Message = "Empty directory name";
    out.Error = -1;
    return {};
  }
  out.Data = zjson::Bytes(IsMountPoint(in.Message) ? "1" : "0");
  out.Message = in.Message;
  out.Error = 0;
  return {};
}

}  // namespace impl
}  // namespace zylrpc
