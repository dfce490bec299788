// A stand-in for the on-prem client's debug API, in the test process: it
// answers Get_metadir from a table of meta directories, and Get_file and
// Get_link from tables of cached files and links, writing a file to the
// local path the way the client does (a non-regular entry there is removed,
// the path is then opened as given). Every request is recorded.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/zylrpc/records.h"
#include "pkg/httpx/router.h"
#include "pkg/httpx/server.h"
#include "pkg/util/zjson/json.h"

namespace snaptest {

// A record as the debug API lists it.
inline zylrpc::ZylMetaInfo Rec(const std::string& name, std::uint32_t mode, std::int64_t size, std::int64_t mtime,
                               std::uint32_t location = 2, bool isDir = false) {
  zylrpc::ZylMetaInfo m;
  m.Name = name;
  m.Zyl.CurrentLocation = location;
  m.Fileinfo.Name = name;
  m.Fileinfo.Size = size;
  m.Fileinfo.Mode = mode;
  m.Fileinfo.ModTime = zjson::Time::Unix(mtime, 0);
  m.Fileinfo.IsDir = isDir;
  return m;
}

class FakeApi {
 public:
  explicit FakeApi(std::string pair = "the-pair") : pair_(std::move(pair)) {
    auto r = httpx::Router::New();
    r->Path("/debug/Get_metadir").Methods({"GET"}).Handler([this](httpx::ResponseWriter& w, httpx::Request& q) {
      note(q);
      std::string body = "null";
      {
        std::lock_guard lk(mu);
        if (q.Query("pair").value_or("") != pair_) body = R"("Auth Pair Failed")";
        else if (auto it = metadirs.find(q.Query("metadir").value_or("")); it != metadirs.end()) body = it->second;
      }
      reply(w, q, body);
    });
    r->Path("/debug/Get_link").Methods({"GET"}).Handler([this](httpx::ResponseWriter& w, httpx::Request& q) {
      note(q);
      std::string body = "null";
      {
        std::lock_guard lk(mu);
        if (q.Query("pair").value_or("") != pair_) body = R"("Auth Pair Failed")";
        else if (auto it = links.find(q.Query("linkname").value_or("")); it != links.end())
          body = zjson::Marshal(it->second);
      }
      reply(w, q, body);
    });
    r->Path("/debug/Get_file").Methods({"GET"}).Handler([this](httpx::ResponseWriter& w, httpx::Request& q) {
      note(q);
      std::string name = q.Query("filename").value_or(""), local = q.Query("loc_dirname").value_or("");
      std::string content;
      bool found = false, paired;
      {
        std::lock_guard lk(mu);
        paired = q.Query("pair").value_or("") == pair_;
        if (auto it = files.find(name); it != files.end()) {
          content = it->second;
          found = true;
        }
      }
      if (!paired) return reply(w, q, R"("Auth Pair Failed")");
      if (!found) return reply(w, q, "null");
      bool cutShort, skip;
      std::function<void(const std::string&, const std::string&)> hook;
      {
        std::lock_guard lk(mu);
        cutShort = cut.count(name) > 0;
        skip = unfilled.count(name) > 0;
        hook = beforeWrite;
      }
      if (skip) return reply(w, q, R"("success")");
      if (hook) hook(name, local);
      struct stat st {};
      if (::lstat(local.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) ::unlink(local.c_str());
      int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return reply(w, q, "null");
      // A transfer that breaks off midway: half the content is written, the
      // answer is null as the client's is on an error.
      size_t n = cutShort ? content.size() / 2 : content.size();
      bool ok = ::write(fd, content.data(), n) == static_cast<ssize_t>(n);
      ::close(fd);
      reply(w, q, ok && !cutShort ? R"("success")" : "null");
    });
    server_ = std::make_unique<httpx::Server>(r);
    if (server_->Listen("127.0.0.1:0") || server_->Start()) std::abort();
  }
  ~FakeApi() { server_->Stop(); }

  std::string port() const { return std::to_string(server_->Port()); }
  void SetMeta(const std::string& metaDir, const std::vector<zylrpc::ZylMetaInfo>& recs) {
    std::lock_guard lk(mu);
    metadirs[metaDir] = zjson::Marshal(recs);
  }
  void SetMetaBody(const std::string& metaDir, const std::string& body) {
    std::lock_guard lk(mu);
    metadirs[metaDir] = body;
  }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu);
    return requests;
  }
  std::vector<std::string> RawQueries() {
    std::lock_guard lk(mu);
    return rawQueries;
  }

  std::mutex mu;
  std::map<std::string, std::string> metadirs, files, links;
  std::set<std::string> cut;  // cached files whose transfer breaks off midway
  std::map<std::string, int> status;  // answer status by path (200 when not named)
  std::chrono::milliseconds delay{0};
  // cached files answered "success" without anything being written
  std::set<std::string> unfilled;
  // Run by Get_file with the cached file and the local path it was given,
  // before it writes.
  std::function<void(const std::string& cached, const std::string& local)> beforeWrite;

 private:
  void note(httpx::Request& q) {
    std::chrono::milliseconds d;
    {
      std::lock_guard lk(mu);
      requests.push_back(q.path);
      rawQueries.push_back(q.rawQuery);
      d = delay;
    }
    if (d.count()) std::this_thread::sleep_for(d);
  }
  void reply(httpx::ResponseWriter& w, const httpx::Request& q, const std::string& body) {
    int code = 200;
    {
      std::lock_guard lk(mu);
      if (auto it = status.find(q.path); it != status.end()) code = it->second;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(code);
    (void)w.Write(body);
  }
  std::string pair_;
  std::vector<std::string> requests, rawQueries;
  std::unique_ptr<httpx::Server> server_;
};

}  // namespace snaptest
