#include "tests/support/relay.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "pkg/birpc/message.h"
#include "tests/support/wsserver.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

struct Session {
  std::uint64_t id = 0;
  bool onprem = false;
  std::shared_ptr<WsConn> conn;
  std::deque<std::string> out;
  bool writing = false;
};

}  // namespace

// Coroutines refer to the Impl by plain pointer: the server, which owns the
// io_context, is stopped before the Impl goes.
struct Relay::Impl {
  std::mutex mu;  // sessions are touched from session strands
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
  std::uint64_t nextId = 1;
  std::atomic<std::uint64_t> relayed{0};
  std::unique_ptr<WsServer> server;

  static asio::awaitable<void> Serve(Impl* self, std::shared_ptr<WsConn> c) {
    auto s = std::make_shared<Session>();
    s->conn = c;
    s->onprem = c->req.target().starts_with("/onprem");
    c->ws.read_message_max(512ull << 20);
    auto [aec] = co_await c->ws.async_accept(c->req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    {
      std::lock_guard lk(self->mu);
      s->id = self->nextId++;
      self->sessions[s->id] = s;
    }
    beast::flat_buffer in;
    for (;;) {
      auto [ec, m] = co_await c->ws.async_read(in, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string text = beast::buffers_to_string(in.data());
      in.consume(in.size());
      birpc::Message msg;
      if (birpc::DecodeMessage(text, msg)) continue;
      std::shared_ptr<Session> target;
      {
        std::lock_guard lk(self->mu);
        if (msg.Dst != 0) {
          auto it = self->sessions.find(static_cast<std::uint64_t>(msg.Dst));
          if (it != self->sessions.end() && it->second != s) target = it->second;
        } else {
          // The newest peer of the other side: a session that was cut may
          // linger here while its last frames drain, after its peer has
          // already redialled.
          for (auto it = self->sessions.rbegin(); it != self->sessions.rend(); ++it)
            if (it->second != s && it->second->onprem != s->onprem) {
              target = it->second;
              break;
            }
        }
      }
      if (!target) continue;
      msg.Dst = static_cast<std::int64_t>(s->id);
      std::string outText = birpc::MarshalMessage(msg);
      self->relayed.fetch_add(1);
      asio::post(target->conn->ws.get_executor(), [target, outText = std::move(outText)]() mutable {
        target->out.push_back(std::move(outText));
        if (!target->writing) asio::co_spawn(target->conn->ws.get_executor(), Writer(target), asio::detached);
      });
    }
    std::lock_guard lk(self->mu);
    self->sessions.erase(s->id);
  }

  static asio::awaitable<void> Writer(std::shared_ptr<Session> s) {
    s->writing = true;
    while (!s->out.empty()) {
      std::string m = std::move(s->out.front());
      s->out.pop_front();
      s->conn->ws.text(true);
      auto [ec, n] = co_await s->conn->ws.async_write(asio::buffer(m), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    s->writing = false;
  }
};

Relay::Relay(const TestPki& pki) : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<WsServer>(pki, [impl = impl_.get()](std::shared_ptr<WsConn> c) {
    return Impl::Serve(impl, std::move(c));
  });
}

Relay::~Relay() {
  impl_->server->Stop();
  {
    std::lock_guard lk(impl_->mu);
    impl_->sessions.clear();
  }
  impl_.reset();
}

std::uint16_t Relay::port() const { return impl_->server->port(); }

std::string Relay::Url(const std::string& side) const {
  return "wss://127.0.0.1:" + std::to_string(port()) + "/" + side;
}

void Relay::DropAll() {
  DropSide("");
}

void Relay::DropSide(const std::string& side) {
  std::map<std::uint64_t, std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(impl_->mu);
    all = impl_->sessions;
  }
  for (auto& [id, s] : all)
    if (side.empty() || s->onprem == (side == "onprem")) s->conn->Drop();
}

std::uint64_t Relay::Relayed() const { return impl_->relayed.load(); }

std::size_t Relay::Sessions() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace testsupport
