// A libnfs client for tests: one context, mounted by URL (NFSv4 with its
// own client name, or NFSv3 through the URL's version).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zylfstest {

// One client mounted on the URL's export (NFSv4: the pseudo path, with
// this client's own name; NFSv3: the export's Path).
class NfsClient {
 public:
  NfsClient(const std::string& url, const std::string& clientName) {
    nfs_ = nfs_init_context();
    if (!nfs_) {
      error_ = "nfs_init_context failed";
      return;
    }
    nfs4_set_client_name(nfs_, clientName.c_str());
    nfs_url* u = nfs_parse_url_dir(nfs_, url.c_str());
    if (!u) {
      error_ = "url: " + std::string(nfs_get_error(nfs_));
      return;
    }
    if (nfs_mount(nfs_, u->server, u->path) != 0) error_ = "mount: " + std::string(nfs_get_error(nfs_));
    nfs_destroy_url(u);
  }
  ~NfsClient() {
    if (nfs_) nfs_destroy_context(nfs_);
  }
  NfsClient(const NfsClient&) = delete;
  NfsClient& operator=(const NfsClient&) = delete;

  const std::string& error() const { return error_; }
  std::string LastError() { return nfs_get_error(nfs_); }
  // The context, for calls this class does not wrap.
  nfs_context* Context() { return nfs_; }

  int Lstat(const std::string& path, nfs_stat_64& st) { return nfs_lstat64(nfs_, path.c_str(), &st); }

  std::optional<std::string> Readlink(const std::string& path) {
    char buf[4096];
    if (nfs_readlink(nfs_, path.c_str(), buf, sizeof buf) != 0) return std::nullopt;
    return std::string(buf);
  }

  // One entry of a listing with the attributes the listing carries.
  struct Entry {
    std::string name;
    mode_t mode = 0;  // type and permissions
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    bool operator<(const Entry& o) const { return name < o.name; }
  };
  // The entries of a directory ("." and ".." left out), by name.
  std::optional<std::vector<Entry>> Entries(const std::string& path) {
    nfsdir* d = nullptr;
    if (nfs_opendir(nfs_, path.c_str(), &d) != 0) return std::nullopt;
    std::vector<Entry> out;
    while (nfsdirent* e = nfs_readdir(nfs_, d)) {
      std::string n = e->name;
      if (n == "." || n == "..") continue;
      mode_t type = e->type == NF3DIR ? S_IFDIR : e->type == NF3LNK ? S_IFLNK : e->type == NF3REG ? S_IFREG : 0;
      out.push_back({n, type | (e->mode & 07777), e->size, static_cast<std::int64_t>(e->mtime.tv_sec)});
    }
    nfs_closedir(nfs_, d);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The names of a directory ("." and ".." left out), sorted.
  std::optional<std::vector<std::string>> List(const std::string& path) {
    auto entries = Entries(path);
    if (!entries) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    return names;
  }

  // The whole content, read in pieces the server accepts.
  std::optional<std::string> Read(const std::string& path) {
    nfsfh* fh = nullptr;
    if (nfs_open(nfs_, path.c_str(), O_RDONLY, &fh) != 0) return std::nullopt;
    std::string out;
    std::vector<char> buf(1 << 20);
    for (;;) {
      int n = nfs_read(nfs_, fh, buf.size(), buf.data());
      if (n < 0) {
        nfs_close(nfs_, fh);
        return std::nullopt;
      }
      if (n == 0) break;
      out.append(buf.data(), static_cast<size_t>(n));
    }
    nfs_close(nfs_, fh);
    return out;
  }

  // Writes data at offset into an existing file, without truncating it;
  // true when all of it was written.
  // Creates path (truncating an existing file) with mode and writes data
  // in pieces of `piece` bytes, `depth` of them in flight at once; then
  // runs beforeClose with the file still open and closes it. Empty on
  // success, else what failed.
  std::string CreateAndWrite(const std::string& path, const std::string& data, int mode,
                             const std::function<void()>& beforeClose = {}, size_t piece = 3584, int depth = 64) {
    nfsfh* fh = nullptr;
    if (nfs_create(nfs_, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode, &fh) != 0)
      return "create " + path + ": " + LastError();
    struct Flight {
      int inFlight = 0;
      std::string failed;
    } f;
    auto done = [](int err, nfs_context*, void* reply, void* priv) {
      auto* fl = static_cast<Flight*>(priv);
      --fl->inFlight;
      if (err < 0 && fl->failed.empty()) fl->failed = reply ? static_cast<const char*>(reply) : "write failed";
    };
    size_t next = 0;
    while ((next < data.size() || f.inFlight > 0) && f.failed.empty()) {
      while (next < data.size() && f.inFlight < depth) {
        size_t n = std::min(piece, data.size() - next);
        if (nfs_pwrite_async(nfs_, fh, next, n, data.data() + next, done, &f) != 0) {
          f.failed = "queue write: " + LastError();
          break;
        }
        ++f.inFlight;
        next += n;
      }
      pollfd p{nfs_get_fd(nfs_), static_cast<short>(nfs_which_events(nfs_)), 0};
      if (::poll(&p, 1, 10000) <= 0) {
        f.failed = "no answer to the writes within 10 s";
        break;
      }
      if (nfs_service(nfs_, p.revents) < 0) f.failed = "service: " + LastError();
    }
    if (f.failed.empty() && beforeClose) beforeClose();
    if (nfs_close(nfs_, fh) != 0 && f.failed.empty()) f.failed = "close: " + LastError();
    return f.failed;
  }

  // Opens path for reading, then again for writing (an upgrade of the same
  // open), writes data at offset 0 and closes; true when all went through.
  bool UpgradeAndWrite(const std::string& path, const std::string& data) {
    nfsfh* rd = nullptr;
    nfsfh* wr = nullptr;
    if (nfs_open(nfs_, path.c_str(), O_RDONLY, &rd) != 0) return false;
    bool ok = nfs_open(nfs_, path.c_str(), O_WRONLY, &wr) == 0;
    if (ok) {
      ok = nfs_pwrite(nfs_, wr, 0, data.size(), data.data()) == static_cast<int>(data.size());
      ok = nfs_close(nfs_, wr) == 0 && ok;
    }
    (void)nfs_close(nfs_, rd);  // the open is gone already when the server treats both as one
    return ok;
  }

  bool Write(const std::string& path, std::uint64_t offset, const std::string& data) {
    nfsfh* fh = nullptr;
    if (nfs_open(nfs_, path.c_str(), O_WRONLY, &fh) != 0) return false;
    int n = nfs_pwrite(nfs_, fh, offset, data.size(), data.data());
    bool ok = n == static_cast<int>(data.size()) && nfs_fsync(nfs_, fh) == 0;
    nfs_close(nfs_, fh);
    return ok;
  }

 private:
  nfs_context* nfs_ = nullptr;
  std::string error_;
};

}  // namespace zylfstest
