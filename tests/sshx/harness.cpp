#include "tests/sshx/harness.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/websocket.hpp>

#include "pkg/sshx/ws_stream.h"
#include "pkg/util/zsecret/zsecret.h"

namespace sshxtest {

using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;

std::pair<std::shared_ptr<sshx::Stream>, std::shared_ptr<sshx::Stream>> StreamPair(asio::io_context& ioc,
                                                                                    Transport t) {
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket cs(asio::make_strand(ioc)), ss(asio::make_strand(ioc));
  cs.connect(acc.local_endpoint());
  acc.accept(ss);
  if (t == Transport::Tcp) return {sshx::TcpStream(std::move(cs)), sshx::TcpStream(std::move(ss))};
  auto cws = std::make_unique<PlainWs>(boost::beast::tcp_stream(std::move(cs)));
  auto sws = std::make_unique<PlainWs>(boost::beast::tcp_stream(std::move(ss)));
  // Masked client frames go out through this buffer (Beast's default is 4 KiB).
  cws->write_buffer_bytes(256 << 10);
  // The two handshakes need each other: run the server's on a helper thread.
  std::thread th([&] { sws->accept(); });
  cws->handshake("127.0.0.1", "/tunnel");
  th.join();
  return {sshx::WebsocketStream(std::move(cws)), sshx::WebsocketStream(std::move(sws))};
}

void Side::Start(std::function<void(sshx::GlobalRequest, sshx::Conn::Reply)> onRequest) {
  sshx::Conn::Handlers h;
  h.onReady = [p = p](zerr::Error e) { p->ready.set_value(e); };
  h.onClosed = [p = p](zerr::Error e) { p->closed.set_value(e); };
  h.onRequest = std::move(onRequest);
  conn->Start(std::move(h));
}

sshx::ServerConfig TestServerConfig(std::string user, std::string password) {
  sshx::ServerConfig c;
  c.hostKey = sshx::Share(std::move(*sshx::EcdsaP256Generate()));
  c.password = [user, password](std::string_view u, std::string_view p) {
    // Both compared every time: which one differs does not show.
    bool okUser = zsecret::Equal(u, user);
    bool okPassword = zsecret::Equal(p, password);
    return okUser && okPassword;
  };
  return c;
}

sshx::ClientConfig TestClientConfig(std::string user, std::string password) {
  sshx::ClientConfig c;
  c.user = std::move(user);
  c.password = std::move(password);
  return c;
}

Session::Session(asio::io_context& ioc, Transport t, sshx::ServerConfig s, sshx::ClientConfig c,
                 std::function<void(sshx::GlobalRequest, sshx::Conn::Reply)> onRequest) {
  auto [cst, sst] = StreamPair(ioc, t);
  client.conn = sshx::Conn::Client(cst, std::move(c));
  server.conn = sshx::Conn::Server(sst, std::move(s));
  server.Start(std::move(onRequest));
  client.Start();
}

}  // namespace sshxtest
