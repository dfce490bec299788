#include "tests/support/wsserver.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <set>
#include <thread>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

void WsConn::Drop() {
  asio::post(ws.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(self->ws).socket().close(ec);
  });
}

// Coroutines refer to the Impl by plain pointer: it owns the io_context, whose
// destruction frees every suspended coroutine with it. The context is declared
// after the TLS context so that it goes first.
struct WsServer::Impl {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread th;
  Handler handler;
  mutable std::mutex mu;
  std::set<std::shared_ptr<WsConn>> conns;
  bool stopped = false;

  void Start(const TestPki& pki) {
    ctx.use_certificate_chain_file(pki.certFile);
    ctx.use_private_key_file(pki.keyFile, asio::ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    asio::co_spawn(ioc, Accept(this), asio::detached);
    th = std::thread([this] { ioc.run(); });
  }

  static asio::awaitable<void> Accept(Impl* self) {
    for (;;) {
      auto [ec, sock] =
          co_await self->acceptor.async_accept(asio::make_strand(self->ioc), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      sock.set_option(tcp::no_delay(true), ec);
      auto c = std::make_shared<WsConn>(std::move(sock), self->ctx);
      asio::co_spawn(c->ws.get_executor(), Serve(self, c), asio::detached);
    }
  }

  void track(const std::shared_ptr<WsConn>& c, bool add) {
    std::lock_guard lk(mu);
    if (add) conns.insert(c);
    else conns.erase(c);
  }

  static asio::awaitable<void> Serve(Impl* self, std::shared_ptr<WsConn> c) {
    self->track(c, true);
    co_await Upgrade(self, c);
    beast::error_code ec;
    beast::get_lowest_layer(c->ws).socket().close(ec);
    self->track(c, false);
  }

  static asio::awaitable<void> Upgrade(Impl* self, std::shared_ptr<WsConn> c) {
    auto [hec] = co_await c->ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                             asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    beast::flat_buffer buf;
    auto [rec, n] = co_await beast::http::async_read(c->ws.next_layer(), buf, c->req, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    co_await self->handler(c);
  }
};

WsServer::WsServer(const TestPki& pki, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->Start(pki);
}

WsServer::~WsServer() { Stop(); }

void WsServer::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  DropAll();
  impl_->ioc.stop();
  if (impl_->th.joinable()) impl_->th.join();
  std::lock_guard lk(impl_->mu);
  impl_->conns.clear();
}

std::uint16_t WsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

int WsServer::Open() const {
  std::lock_guard lk(impl_->mu);
  return static_cast<int>(impl_->conns.size());
}

void WsServer::DropAll() {
  std::set<std::shared_ptr<WsConn>> all;
  {
    std::lock_guard lk(impl_->mu);
    all = impl_->conns;
  }
  for (auto& c : all) c->Drop();
}

}  // namespace testsupport
