#include "pkg/zylsnap/daemon.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "pkg/httpx/router.h"
#include "pkg/httpx/server.h"
#include "pkg/util/localweb/localweb.h"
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
  static std::string host = addr.substr(0, addr.rfind(':'));
  static std::atomic<int> port{0};
  // Only this machine's own tools: no page of another site (a browser's
  // plain-text POST needs no preflight), no name rebound to this address.
  auto admit = [](httpx::ResponseWriter& w, const httpx::Request& req) {
    auto why = localweb::Refusal(req, host, port.load());
    if (!why) return true;
    Log::Write(Level::Info, "Refused " + req.method + " " + req.path + ": " + *why);
    respondJSON(w, 403, R"({"error":)" + zjson::Marshal("Refused: " + *why) + "}");
    return false;
  };
  auto r = httpx::Router::New();
  r->Path("/Init").Methods({"POST"}).Handler([admit](httpx::ResponseWriter& w, httpx::Request& req) {
    if (!admit(w, req)) return;
    std::vector<std::string> argv;
    if (zjson::Unmarshal(req.body, argv)) {
      respondJSON(w, 400, R"({"error":"Bad request"})");
      return;
    }
    std::lock_guard lk(mu);
    if (auto st = engine.Init(argv)) end(*st);
    respondJSON(w, 200, R"("")");
  });
  r->Path("/Run").Methods({"POST"}).Handler([admit](httpx::ResponseWriter& w, httpx::Request& req) {
    if (!admit(w, req)) return;
    std::lock_guard lk(mu);
    if (!engine.SetUp()) {
      respondJSON(w, 409, R"({"error":"No copy is set up: post /Init first"})");
      return;
    }
    // A source that cannot be listed fails this copy, not the daemon: the
    // copy stays set up, and "/Close" ends it.
    if (engine.Run()) {
      respondJSON(w, 502, R"({"error":"The source could not be listed"})");
      return;
    }
    respondJSON(w, 200, R"("")");
  });
  r->Path("/Close").Methods({"POST"}).Handler([admit](httpx::ResponseWriter& w, httpx::Request& req) {
    if (!admit(w, req)) return;
    std::lock_guard lk(mu);
    if (!engine.SetUp()) {
      respondJSON(w, 409, R"({"error":"No copy is set up: post /Init first"})");
      return;
    }
    engine.Close();
    if (const auto& err = engine.FlushError()) {
      respondJSON(w, 500, R"({"error":)" + zjson::Marshal("The stored objects could not be flushed: " + err.text()) + "}");
      return;
    }
    respondJSON(w, 200, R"("")");
  });
  httpx::ServerOptions o;
  o.headerTimeout = std::chrono::seconds(15);
  o.bodyTimeout = std::chrono::seconds(15);
  o.idleTimeout = std::chrono::seconds(15);
  o.writeTimeout = std::chrono::seconds(15);
  httpx::Server server(r, o);
  zerr::Error err = server.Listen(addr);
  if (!err) {
    port = server.Port();
    err = server.Serve();
  }
  zlog::SetStderr();
  zlog::Printf("Fatal error starting http server: {}\n", err.text());
  return 0;
}

}  // namespace zylsnap
