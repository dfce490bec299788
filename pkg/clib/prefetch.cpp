// Prefetch control of the cloud-side client: the infra record and the two
// requests to the local prefetch daemon on 127.0.0.1:9092.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "app/zylrpc/records.h"
#include "pkg/clib/internal.h"
#include "pkg/util/curlx/curlx.h"
#include "pkg/util/zlog/log.h"

namespace clib {
namespace {

constexpr const char* kInfraFile = "/opt/zylvanta/zylfs/etc/ganesha/infra";
constexpr const char* kDaemon = "http://127.0.0.1:9092";

struct PrefetchState {
  std::mutex infraMu;
  std::shared_ptr<const model::Infra> infra = std::make_shared<model::Infra>();
  std::string infraFile = kInfraFile;

  std::mutex mu;  // CacheMap and queue
  std::map<std::string, bool> CacheMap;
  std::vector<std::string> queue;
};

PrefetchState& ps() {
  static PrefetchState* s = new PrefetchState;  // lives until the process ends
  return *s;
}

std::string infraPath() {
  std::lock_guard lk(ps().infraMu);
  return ps().infraFile;
}

void setInfra(model::Infra i) {
  auto p = std::make_shared<const model::Infra>(std::move(i));
  std::lock_guard lk(ps().infraMu);
  ps().infra = std::move(p);
}

// POSTs body to the daemon. A daemon that accepts and never answers must not
// hold the prefetch state for ever, so the exchange has a time limit.
zerr::Error post(const std::string& path, const std::string& body, std::string& answer) {
  curlx::Easy e;
  if (!e) return zerr::Error::Msg("curl_easy_init failed");
  CURL* c = e.get();
  std::string url = std::string(kDaemon) + path;
  e.AddHeader("Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curlx::Body reply;
  auto r = e.Perform(reply);
  if (r.rc != CURLE_OK) return zerr::Error::Msg(std::string("Post \"") + url + "\": " + curl_easy_strerror(r.rc));
  answer = std::move(reply.data);
  return {};
}

}  // namespace

model::Infra OffInfra() {
  std::lock_guard lk(ps().infraMu);
  return *ps().infra;
}

void SetInfraFileForTest(const std::string& path) {
  std::lock_guard lk(ps().infraMu);
  ps().infraFile = path.empty() ? kInfraFile : path;
}

void ResetPrefetchForTest() {
  setInfra({});
  std::lock_guard lk(ps().mu);
  ps().CacheMap.clear();
  ps().queue.clear();
}

zerr::Result<model::Infra> getInfra() {
  std::string path = infraPath();
  if (::access(path.c_str(), F_OK) != 0) {
    zlog::Print("Infra file not available...skipping\n");
    return OffInfra();
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    auto err = zerr::Error::Path("open", path, errno);
    return zerr::Fail(err);
  }
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  ::close(fd);
  model::Infra rec = OffInfra();
  if (!zjson::Unmarshal(data, rec)) setInfra(rec);
  return OffInfra();
}

zerr::Error putInfra(const std::string& data) {
  std::string path = infraPath();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  zerr::Error err;
  if (fd < 0) {
    err = zerr::Error::Path("open", path, errno);
  } else {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t w = ::write(fd, data.data() + off, data.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = zerr::Error::Path("write", path, errno);
        break;
      }
      off += static_cast<size_t>(w);
    }
    ::close(fd);
  }
  if (err) {
    zlog::Printf("File {} could not be written, error {}\n", path, err.text());
    return err;
  }
  model::Infra rec = OffInfra();
  if (auto derr = zjson::Unmarshal(data, rec)) {
    zlog::Printf("UpdateInfra Unmarshal Error: {}", derr.text());
    return derr;
  }
  setInfra(std::move(rec));
  return {};
}

void startPrefetchServer() {
  model::Infra in = OffInfra();
  if (in.PrefetchPattern.empty()) return;
  std::string paths;
  for (size_t i = 0; i < in.MountPaths.size(); ++i) paths += (i ? "," : "") + in.MountPaths[i];
  std::string exportDir = zylrpc::CleanPath(in.CacheDir + "/" + in.Customer + "-" + in.Name + "/export");
  std::string source = "prefetch:" + in.ZylfsServer + ":" + exportDir + ":" + paths;
  std::vector<std::string> args = {"-d",         "-f", "log",
                                   "--username", in.CloudUser,
                                   "--uid",      std::to_string(in.CloudUID),
                                   "--gid",      std::to_string(in.CloudGID),
                                   source,       source};
  std::string answer;
  if (auto err = post("/Init", zjson::MarshalPlain(args), answer)) zlog::Printf("Prefetch Init Error {}\n", err.text());
}

void StartPrefetchServer() {
  if (auto err = zthread::Background().Go(startPrefetchServer)) zlog::Printf("Prefetch Init Error {}\n", err.text());
}

void prefetchDir(const model::Infra& infra, const std::string& file) {
  if (infra.PrefetchPattern.empty()) return;
  // The first suffix (blank-separated, empty pieces included) the name ends with.
  std::string suffix;
  bool matched = false;
  const std::string& pat = infra.PrefetchPattern;
  size_t start = 0;
  while (start <= pat.size()) {
    size_t sp = pat.find(' ', start);
    if (sp == std::string::npos) sp = pat.size();
    std::string piece = pat.substr(start, sp - start);
    if (file.size() >= piece.size() && file.compare(file.size() - piece.size(), piece.size(), piece) == 0) {
      suffix = piece;
      matched = true;
      break;
    }
    start = sp + 1;
  }
  if (!matched || suffix.empty()) return;
  std::string dir;
  auto slash = file.rfind('/');
  if (slash == std::string::npos) dir = ".";
  else dir = zylrpc::CleanPath(slash == 0 ? "/" : file.substr(0, slash));
  std::string key = dir + suffix;
  {
    std::lock_guard lk(ps().mu);
    auto it = ps().CacheMap.find(key);
    if ((it != ps().CacheMap.end() && it->second) || !ps().queue.empty()) return;
    ps().CacheMap[key] = true;
    ps().queue.push_back(dir);
  }
  std::string answer;
  auto err = post("/UpdateSource", zjson::MarshalPlain(std::vector<std::string>{dir, suffix}), answer);
  std::lock_guard lk(ps().mu);
  if (err) {
    zlog::Printf("Prefetch update Error {}\n", err.text());
    ps().CacheMap[key] = false;
  }
  if (!ps().queue.empty()) ps().queue.erase(ps().queue.begin());
}

}  // namespace clib
