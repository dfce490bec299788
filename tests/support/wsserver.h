// The listening half that the test stand-ins for the hub share: TLS
// websockets on 127.0.0.1 (a port chosen at run time), one strand per
// connection, the open connections tracked so that they can be dropped as a
// network failure would drop them, and an ordered shutdown in which the
// io_context frees every suspended coroutine with it.
//
// For each accepted connection the server does the TLS handshake and reads
// the HTTP upgrade request; the handler then decides: it accepts the upgrade
// (or not) and serves the session. When the handler returns the server
// closes the TCP connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "tests/support/tls.h"

namespace testsupport {

using WsStream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

struct WsConn : std::enable_shared_from_this<WsConn> {
  WsConn(boost::asio::ip::tcp::socket s, boost::asio::ssl::context& ctx) : ws(std::move(s), ctx) {}
  WsStream ws;
  boost::beast::http::request<boost::beast::http::string_body> req;  // the upgrade request
  // Shuts the TCP connection down and closes it, on the connection's strand.
  void Drop();
};

class WsServer {
 public:
  // Runs on the connection's strand once conn->req holds the upgrade request.
  using Handler = std::function<boost::asio::awaitable<void>(std::shared_ptr<WsConn>)>;

  WsServer(const TestPki& pki, Handler handler);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::uint16_t port() const;
  // Connections accepted and not yet closed, upgraded or not.
  int Open() const;
  // Drops every open connection, including those still in their handshake.
  void DropAll();
  // Stops accepting, drops every connection and joins the io thread; the
  // handlers' suspended coroutines are freed with the server. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
