#include "pkg/zyltunnel/share/httpserver.h"

namespace share {

HTTPServer::~HTTPServer() {
  (void)Close();
  serving_.Join();
}

zerr::Error HTTPServer::GoListenAndServe(std::string_view addr, httpx::Handler handler, httpx::ServerOptions opts) {
  {
    std::lock_guard l(mu_);
    if (isRunning_) return zerr::Error::Msg("http: Server already serving");
  }
  auto server = std::make_unique<httpx::Server>(std::move(handler), std::move(opts));
  if (auto err = server->Listen(addr)) return err;
  serving_.Join();
  {
    std::lock_guard l(mu_);
    server_ = std::move(server);
    isRunning_ = true;
    running_.reset();
  }
  auto refused = serving_.Start([this, s = server_.get()] {
    auto err = s->Serve();
    std::lock_guard l(mu_);
    if (isRunning_) {
      isRunning_ = false;
      running_ = std::move(err);
      cv_.notify_all();
    }
  });
  if (refused) {
    // Not serving: the listener closes with the server.
    std::unique_ptr<httpx::Server> gone;
    {
      std::lock_guard l(mu_);
      isRunning_ = false;
      gone = std::move(server_);
    }
    return refused;
  }
  return {};
}

zerr::Error HTTPServer::Wait() {
  std::unique_lock l(mu_);
  if (!isRunning_ && !running_) return zerr::Error::Msg("Already closed");
  cv_.wait(l, [&] { return running_.has_value(); });
  auto err = std::move(*running_);
  running_.reset();
  return err;
}

zerr::Error HTTPServer::Close() {
  httpx::Server* s = nullptr;
  {
    std::lock_guard l(mu_);
    if (isRunning_) {
      isRunning_ = false;
      running_ = zerr::Error{};
      cv_.notify_all();
    }
    s = server_.get();
  }
  if (s) s->Stop();
  return {};
}

int HTTPServer::Port() const {
  std::lock_guard l(mu_);
  return server_ ? server_->Port() : 0;
}

}  // namespace share
