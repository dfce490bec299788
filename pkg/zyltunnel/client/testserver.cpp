#include "pkg/zyltunnel/client/testserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pkg/sshx/conn.h"
#include "pkg/sshx/crypto.h"
#include "pkg/sshx/ws_stream.h"
#include "pkg/zyltunnel/client/glue.h"
#include "pkg/zyltunnel/share/hostkey.h"
#include "pkg/zyltunnel/share/socks5.h"
#include "pkg/zyltunnel/share/sshstream.h"
#include "pkg/zyltunnel/share/tasks.h"
#include "pkg/zyltunnel/share/tunnel.h"

namespace client::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using PlainWs = beast::websocket::stream<beast::tcp_stream>;
using TlsWs = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Session {
  std::shared_ptr<sshx::Conn> conn;
  std::shared_ptr<ConnOpener> opener;
  std::shared_ptr<share::Cancel> cancel = std::make_shared<share::Cancel>();
  std::vector<std::unique_ptr<share::TCPProxy>> reverse;  // guarded by Impl::mu
  int fd = -1;
  // Set once the connection has reported its end (and let go of its
  // handlers, which hold the session).
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  void WaitEnded() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return ended; });
  }
};

struct TestServer::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  std::thread io{[this] { ioc.run(); }};
  sshx::SharedPkey key;
  share::Logger log{"server"};
  std::shared_ptr<share::ConnStats> stats = std::make_shared<share::ConnStats>();
  mutable std::mutex mu;
  std::string refusal;
  std::vector<share::Config> configs;
  std::vector<std::string> hosts, targets;
  int pings = 0;
  bool silent = false;
  std::unique_ptr<asio::ssl::context> tls;
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::shared_ptr<Session>> dropped;  // by Stop; ended for good by the server's end
  int lfd = -1;
  std::thread acceptor;
  // The channels' threads: they block on ioc, so they end before it stops.
  share::Tasks channels;

  ~Impl() {
    guard.reset();
    ioc.stop();
    io.join();
  }

  void Accept() {
    for (;;) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      Serve(fd);
    }
  }

  void Serve(int fd) {
    tcp::socket sock(asio::make_strand(ioc), tcp::v4(), fd);
    beast::error_code ec;
    if (!tls) {
      auto ws = std::make_unique<PlainWs>(beast::tcp_stream(std::move(sock)));
      if (Upgrade(*ws, ws->next_layer())) Run(fd, sshx::WebsocketStream(std::move(ws)));
      return;
    }
    auto ws = std::make_unique<TlsWs>(beast::tcp_stream(std::move(sock)), *tls);
    ws->next_layer().handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    if (Upgrade(*ws, ws->next_layer())) Run(fd, sshx::WebsocketStream(std::move(ws)));
  }

  template <class WS, class Next>
  bool Upgrade(WS& ws, Next& next) {
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    beast::error_code ec;
    beast::http::read(next, buf, req, ec);
    if (ec) return false;
    {
      std::lock_guard l(mu);
      hosts.emplace_back(req[beast::http::field::host]);
      targets.emplace_back(req.target());
    }
    ws.accept(req, ec);
    return !ec;
  }

  void Run(int fd, std::shared_ptr<sshx::Stream> stream) {
    auto s = std::make_shared<Session>();
    s->fd = fd;
    sshx::ServerConfig sc;
    sc.hostKey = key;
    sc.password = [](std::string_view, std::string_view) { return true; };
    s->conn = sshx::Conn::Server(std::move(stream), std::move(sc));
    s->opener = std::make_shared<ConnOpener>(s->conn);
    {
      std::lock_guard l(mu);
      sessions.push_back(s);
    }
    std::weak_ptr<Session> ws_(s);
    s->conn->Start({.onClosed = [s](zerr::Error) {
                      s->cancel->Trigger();
                      std::lock_guard l(s->mu);
                      s->ended = true;
                      s->cv.notify_all();
                    },
                    .onRequest = [this, ws_](sshx::GlobalRequest r, sshx::Conn::Reply reply) {
                      auto ws = ws_.lock();
                      if (!ws) return reply(false, "gone");
                      if (r.name != "config") {
                        std::lock_guard l(mu);
                        pings += r.name == "ping";
                        if (silent) return;
                        return reply(true, "");
                      }
                      auto c = share::DecodeConfig(r.data);
                      if (!c) return reply(false, c.error().text());
                      std::string no;
                      {
                        std::lock_guard l(mu);
                        configs.push_back(*c);
                        no = refusal;
                      }
                      if (!no.empty()) return reply(false, no);
                      for (std::size_t i = 0; i < c->Remotes.size(); ++i) {
                        if (!c->Remotes[i].Reverse) continue;
                        auto p = std::make_unique<share::TCPProxy>(
                            log, [opener = ws->opener]() -> std::shared_ptr<share::ChannelOpener> { return opener; },
                            static_cast<int>(i), c->Remotes[i]);
                        if (auto err = p->Start(ws->cancel)) return reply(false, err.text());
                        std::lock_guard l(mu);
                        ws->reverse.push_back(std::move(p));
                      }
                      reply(true, "");
                    }});
    s->conn->AcceptChannels([this](std::shared_ptr<sshx::Channel> ch) {
      bool started = channels.Go([log = log, stats = stats, ch] {
        if (ch->target() == "socks") {
          ch->Accept();
          share::ChannelStream st(ch);
          (void)share::Socks5Server().Serve(st);
          return;
        }
        share::IncomingChannel in(ch);
        share::HandleTCPStream(log.Fork("conn#{}", stats->New()), *stats, in, ch->target());
      });
      if (!started) ch->Reject(sshx::kResourceShortage, "no thread");
    });
  }
};

TestServer::TestServer(std::string certFile, std::string keyFile) : impl_(std::make_shared<Impl>()) {
  impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  impl_->tls->use_certificate_chain_file(certFile);
  impl_->tls->use_private_key_file(keyFile, asio::ssl::context::pem);
  auto k = sshx::EcdsaP256Generate();
  impl_->key = sshx::Share(std::move(*k));
  auto blob = sshx::EcdsaP256PublicBlob(impl_->key.get());
  fingerprint_ = share::FingerprintKey(blob->substr(blob->size() - 65));
  Listen();
}

TestServer::TestServer(int port) : impl_(std::make_shared<Impl>()), port_(port) {
  auto k = sshx::EcdsaP256Generate();
  impl_->key = sshx::Share(std::move(*k));
  auto blob = sshx::EcdsaP256PublicBlob(impl_->key.get());
  fingerprint_ = share::FingerprintKey(blob->substr(blob->size() - 65));
  Listen();
}

TestServer::~TestServer() {
  Stop();
  if (held_ >= 0) ::close(held_);
  // Every session ends, then what served it: the reverse listeners and
  // their connections, and the channels, which block on the io_context
  // that goes with the Impl.
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard l(impl_->mu);
    all.swap(impl_->dropped);
  }
  for (auto& s : all) {
    s->conn->Close();
    s->cancel->Trigger();
  }
  for (auto& s : all) s->WaitEnded();
  for (auto& s : all) {
    std::vector<std::unique_ptr<share::TCPProxy>> reverse;
    {
      std::lock_guard l(impl_->mu);
      reverse.swap(s->reverse);
    }
    for (auto& p : reverse) p->Wait();
  }
  impl_->channels.Wait();
}

void TestServer::Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) std::abort();
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  impl_->lfd = fd;
  impl_->acceptor = std::thread([i = impl_] { i->Accept(); });
}

void TestServer::Restart() {
  if (impl_->lfd >= 0) return;
  ::close(held_);
  held_ = -1;
  Listen();
}

void TestServer::Stop() {
  if (impl_->lfd < 0) return;
  ::shutdown(impl_->lfd, SHUT_RDWR);
  impl_->acceptor.join();
  ::close(impl_->lfd);
  impl_->lfd = -1;
  // The port stays ours while stopped (bound, not listening: dials are
  // refused), so that nothing else takes it before Restart.
  held_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(held_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (::bind(held_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(held_);
    held_ = -1;
  }
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard l(impl_->mu);
    all.swap(impl_->sessions);
  }
  // As a killed process: the connections end without a goodbye.
  for (auto& s : all) {
    ::shutdown(s->fd, SHUT_RDWR);
    s->cancel->Trigger();
  }
  std::lock_guard l(impl_->mu);
  impl_->dropped.insert(impl_->dropped.end(), all.begin(), all.end());
}

void TestServer::SetRefusal(std::string reason) {
  std::lock_guard l(impl_->mu);
  impl_->refusal = std::move(reason);
}

void TestServer::SetSilent(bool silent) {
  std::lock_guard l(impl_->mu);
  impl_->silent = silent;
}

std::vector<share::Config> TestServer::Configs() const {
  std::lock_guard l(impl_->mu);
  return impl_->configs;
}

std::vector<std::string> TestServer::HostHeaders() const {
  std::lock_guard l(impl_->mu);
  return impl_->hosts;
}

std::vector<std::string> TestServer::Targets() const {
  std::lock_guard l(impl_->mu);
  return impl_->targets;
}

int TestServer::Pings() const {
  std::lock_guard l(impl_->mu);
  return impl_->pings;
}

int TestServer::Sessions() const {
  std::lock_guard l(impl_->mu);
  return static_cast<int>(impl_->sessions.size());
}

zerr::Result<std::shared_ptr<share::Stream>> TestServer::OpenFromServer(const std::string& target) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->sessions.empty()) return zerr::Fail(zerr::Error::Msg("no session"));
    s = impl_->sessions.back();
  }
  return s->opener->OpenChannel("zyltunnel", target);
}

}  // namespace client::testing
