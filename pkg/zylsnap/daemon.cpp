#include "pkg/zylsnap/daemon.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "pkg/httpx/router.h"
#include "pkg/httpx/server.h"
#include "pkg/util/zjson/json.h"
#include "pkg/util/zlog/log.h"
#include "pkg/zylsnap/engine.h"

namespace zylsnap {

namespace {

void respondJSON(httpx::ResponseWriter& w, int status, const std::string& json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(json);
}

// Ends the daemon as the command would end: other threads are serving, so
// without static destructors.
[[noreturn]] void end(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace

int RunDaemon(const std::string& addr) {
  static Engine engine;
  static std::mutex mu;
  auto r = httpx::Router::New();
  r->Path("/Init").Methods({"POST"}).Handler([](httpx::ResponseWriter& w, httpx::Request& req) {
    std::vector<std::string> argv;
    if (zjson::Unmarshal(req.body, argv)) {
      respondJSON(w, 400, R"({"error":"Bad request"})");
      return;
    }
    std::lock_guard lk(mu);
    if (auto st = engine.Init(argv)) end(*st);
    respondJSON(w, 200, R"("")");
  });
  r->Path("/Run").Methods({"POST"}).Handler([](httpx::ResponseWriter& w, httpx::Request&) {
    std::lock_guard lk(mu);
    if (!engine.SetUp()) {
      respondJSON(w, 409, R"({"error":"No copy is set up: post /Init first"})");
      return;
    }
    if (auto st = engine.Run()) end(*st);
    respondJSON(w, 200, R"("")");
  });
  r->Path("/Close").Methods({"POST"}).Handler([](httpx::ResponseWriter& w, httpx::Request&) {
    std::lock_guard lk(mu);
    if (!engine.SetUp()) {
      respondJSON(w, 409, R"({"error":"No copy is set up: post /Init first"})");
      return;
    }
    engine.Close();
    respondJSON(w, 200, R"("")");
  });
  httpx::ServerOptions o;
  o.headerTimeout = std::chrono::seconds(15);
  o.bodyTimeout = std::chrono::seconds(15);
  o.idleTimeout = std::chrono::seconds(15);
  o.writeTimeout = std::chrono::seconds(15);
  httpx::Server server(r, o);
  zerr::Error err = server.Listen(addr);
  if (!err) err = server.Serve();
  zlog::SetStderr();
  zlog::Printf("Fatal error starting http server: {}\n", err.text());
  return 0;
}

}  // namespace zylsnap
