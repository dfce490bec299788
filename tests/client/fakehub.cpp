#include "tests/client/fakehub.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/ioctl.h>

#include <map>
#include <mutex>

#include "pkg/sshx/conn.h"
#include "pkg/sshx/crypto.h"
#include "pkg/zyltunnel/share/sshstream.h"
#include "pkg/zyltunnel/share/tasks.h"
#include "pkg/zyltunnel/share/tunnel.h"
#include "tests/support/wsserver.h"

namespace clienttest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using testsupport::WsConn;

namespace {

// The SSH transport over an accepted "/tunnel" websocket, on its strand.
struct HubWsStream final : sshx::Stream, std::enable_shared_from_this<HubWsStream> {
  explicit HubWsStream(std::shared_ptr<WsConn> conn) : c(std::move(conn)) { c->ws.binary(true); }
  asio::any_io_executor Executor() override { return c->ws.get_executor(); }
  void AsyncRead(ReadDone done) override {
    buf.consume(buf.size());
    c->ws.async_read(buf, [self = shared_from_this(), done = std::move(done)](beast::error_code ec, std::size_t) {
      if (ec) return done(ec, {});
      std::string_view v(static_cast<const char*>(self->buf.data().data()), self->buf.size());
      if (v.empty()) return self->AsyncRead(std::move(done));
      done(ec, v);
    });
  }
  void AsyncWrite(std::string_view data, WriteDone done) override {
    c->ws.async_write(asio::buffer(data.data(), data.size()),
                      [self = shared_from_this(), done = std::move(done)](beast::error_code ec, std::size_t) { done(ec); });
  }
  void Close() override { c->Drop(); }
  std::shared_ptr<WsConn> c;
  beast::flat_buffer buf;
};

}  // namespace

// The sessions refer to the Impl by plain pointer: the server, which owns the
// io_context, is stopped before the Impl goes.
struct FakeHub::Impl {
  mutable std::mutex mu;
  std::string reply = "yes";
  bool refuseTunnels = false;
  bool serveTunnels = false;
  std::vector<std::string> tunnelConfigs;
  // The threads of the channels that tunnel clients open: they block on
  // the server's io_context, so they end before it stops.
  share::Tasks channels;
  share::ConnStats stats;
  Deaf deaf = Deaf::No;
  std::vector<std::string> deafThen;
  Seen seen;
  std::map<const WsConn*, std::size_t> unread;  // of the deaf sessions
  std::unique_ptr<testsupport::WsServer> server;

  static asio::awaitable<void> Session(Impl* self, std::shared_ptr<WsConn> c) {
    auto& ws = c->ws;
    const auto& req = c->req;
    bool tunnel = req.target() == "/tunnel";
    std::string proto(req[http::field::sec_websocket_protocol]);
    {
      std::lock_guard lk(self->mu);
      self->seen.origins.emplace_back(req[http::field::origin]);
      self->seen.extensions.emplace_back(req[http::field::sec_websocket_extensions]);
      self->seen.protocols.emplace_back(proto);
      if (tunnel && (self->refuseTunnels || proto.find("zyltunnel-v3") == std::string::npos)) {
        ++self->seen.tunnelRefused;
        co_return;
      }
    }
    if (tunnel)
      ws.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, "zyltunnel-v3"); }));
    Deaf deaf = Deaf::No;
    std::vector<std::string> then;
    if (!tunnel) {
      std::lock_guard lk(self->mu);
      deaf = self->deaf;
      then = self->deafThen;
    }
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    if (deaf == Deaf::FromStart) {
      co_await Deafen(self, c);
      co_return;
    }
    bool admitted = false;
    bool serve = false;
    if (tunnel) {
      std::lock_guard lk(self->mu);
      ++self->seen.tunnels;
      serve = self->serveTunnels;
    }
    if (serve) {
      co_await ServeSsh(self, c);
      co_return;
    }
    beast::flat_buffer in;
    for (;;) {
      auto [ec, m] = co_await ws.async_read(in, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == websocket::error::closed && !tunnel) {
          std::lock_guard lk(self->mu);
          self->seen.closeCodes.push_back(ws.reason().code);
        }
        co_return;
      }
      std::string text = beast::buffers_to_string(in.data());
      in.consume(in.size());
      if (tunnel) continue;
      if (admitted) {
        std::lock_guard lk(self->mu);
        self->seen.frames.push_back(std::move(text));
        continue;
      }
      std::string answer;
      {
        std::lock_guard lk(self->mu);
        self->seen.handshakes.push_back(text);
        answer = self->reply;
        if (answer == "yes") {
          admitted = true;
          ++self->seen.admitted;
        }
      }
      if (answer.empty() || answer[0] != '{') answer = R"({"type":"auth_reply","reply":")" + answer + R"("})";
      ws.text(true);
      auto [wec, wn] = co_await ws.async_write(asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      if (admitted && deaf == Deaf::AfterAdmission) {
        for (const auto& f : then) {
          auto [fec, fn] = co_await ws.async_write(asio::buffer(f), asio::as_tuple(asio::use_awaitable));
          if (fec) co_return;
        }
        co_await Deafen(self, c);
        co_return;
      }
    }
  }

  static asio::awaitable<void> ServeSsh(Impl* self, std::shared_ptr<WsConn> c) {
    sshx::ServerConfig sc;
    sc.hostKey = sshx::Share(std::move(*sshx::EcdsaP256Generate()));
    sc.password = [](std::string_view, std::string_view) { return true; };
    auto conn = sshx::Conn::Server(std::make_shared<HubWsStream>(c), std::move(sc));
    auto ended = std::make_shared<asio::steady_timer>(c->ws.get_executor(), asio::steady_timer::time_point::max());
    conn->Start({.onClosed = [ended](zerr::Error) { ended->cancel(); },
                 .onRequest = [self](sshx::GlobalRequest r, sshx::Conn::Reply reply) {
                   if (r.name == "config") {
                     std::lock_guard lk(self->mu);
                     self->tunnelConfigs.push_back(r.data);
                   }
                   reply(true, "");
                 }});
    conn->AcceptChannels([self](std::shared_ptr<sshx::Channel> ch) {
      bool started = self->channels.Go([self, ch] {
        share::IncomingChannel in(ch);
        share::HandleTCPStream(share::Logger("hub"), self->stats, in, ch->target());
      });
      if (!started) ch->Reject(sshx::kResourceShortage, "no thread");
    });
    co_await ended->async_wait(asio::as_tuple(asio::use_awaitable));
    conn->Close();
  }

  // Reads nothing more; keeps count of what waits unread until the
  // connection is dropped.
  static asio::awaitable<void> Deafen(Impl* self, std::shared_ptr<WsConn> c) {
    auto& sock = beast::get_lowest_layer(c->ws).socket();
    {
      std::lock_guard lk(self->mu);
      ++self->seen.deaf;
    }
    asio::steady_timer t(c->ws.get_executor());
    while (sock.is_open()) {
      int n = 0;
      if (::ioctl(sock.native_handle(), FIONREAD, &n) == 0) {
        std::lock_guard lk(self->mu);
        self->unread[c.get()] = static_cast<std::size_t>(n);
      }
      t.expires_after(std::chrono::milliseconds(20));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::lock_guard lk(self->mu);
    self->unread.erase(c.get());
  }
};

FakeHub::FakeHub(const testsupport::TestPki& pki) : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<testsupport::WsServer>(
      pki, [impl = impl_.get()](std::shared_ptr<WsConn> c) { return Impl::Session(impl, std::move(c)); });
}

FakeHub::~FakeHub() {
  // The tunnels' channels end with their connections.
  impl_->server->DropAll();
  impl_->channels.Wait();
  impl_->server->Stop();
}

std::uint16_t FakeHub::port() const { return impl_->server->port(); }

void FakeHub::SetReply(const std::string& reply) {
  std::lock_guard lk(impl_->mu);
  impl_->reply = reply;
}

void FakeHub::ServeTunnels(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->serveTunnels = on;
}

std::vector<std::string> FakeHub::TunnelConfigs() const {
  std::lock_guard lk(impl_->mu);
  return impl_->tunnelConfigs;
}

void FakeHub::SetDeaf(Deaf d, std::vector<std::string> then) {
  std::lock_guard lk(impl_->mu);
  impl_->deaf = d;
  impl_->deafThen = std::move(then);
}

void FakeHub::SetRefuseTunnels(bool refuse) {
  std::lock_guard lk(impl_->mu);
  impl_->refuseTunnels = refuse;
}

FakeHub::Seen FakeHub::Snapshot() const {
  std::lock_guard lk(impl_->mu);
  Seen s = impl_->seen;
  s.unread = 0;
  for (const auto& [c, n] : impl_->unread) s.unread += n;
  s.open = impl_->server->Open();
  return s;
}

void FakeHub::DropAll() { impl_->server->DropAll(); }

}  // namespace clienttest
