// A background HTTP server with a wait for its end: GoListenAndServe
// listens and serves on the HTTP layer's threads, from a serving thread
// the object owns (a listen failure, or no thread to serve, is returned);
// Wait returns when serving ends (the serve error, or none after Close);
// Close ends it. Wait and Close may come from any thread except a
// handler's.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "pkg/httpx/http.h"
#include "pkg/httpx/server.h"
#include "pkg/util/zerr/error.h"
#include "pkg/util/zthread/zthread.h"

namespace share {

class HTTPServer {
 public:
  HTTPServer() = default;
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  zerr::Error GoListenAndServe(std::string_view addr, httpx::Handler handler, httpx::ServerOptions opts = {});
  // The serve result; "Already closed" when not serving.
  zerr::Error Wait();
  zerr::Error Close();
  // The bound port (after GoListenAndServe).
  int Port() const;

 private:
  void Put(zerr::Error err);

  std::unique_ptr<httpx::Server> server_;
  zthread::Thread serving_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool isRunning_ = false;
  std::optional<zerr::Error> running_;  // a queue of one
};

}  // namespace share
