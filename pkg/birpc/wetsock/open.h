// The opening of a client's websocket connection, step by step: the name
// resolved, the TCP connection made and (for a TLS stream) the server name
// set and the TLS handshake done, all within one time limit; then the
// caller's stream options and the websocket handshake, which the stream's
// own timeouts bound. Dial opens its connections with it; a caller that
// words each failed step in its own way uses it directly. Runs on the
// stream's executor; the strings are copied, so temporaries are fine.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace wetsock {

enum class OpenStep { Resolve, Connect, ServerName, Tls, Websocket };

struct OpenFailure {
  OpenStep step;
  boost::system::error_code ec;  // for ServerName, OpenSSL's error
};

// kTls: the stream's next layer is a TLS stream to shake hands on. configure
// is called with the stream once the transport is up, before the websocket
// handshake (hostHeader is the Host it sends, target the request target).
template <bool kTls, class WS, class Configure>
boost::asio::awaitable<std::optional<OpenFailure>> OpenClient(WS& ws, std::string host, std::string port,
                                                              std::chrono::milliseconds timeout, Configure configure,
                                                              std::string hostHeader, std::string target) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return OpenFailure{OpenStep::Resolve, rec};
  auto& lowest = boost::beast::get_lowest_layer(ws);
  lowest.expires_after(timeout);
  auto [cec, ep] = co_await lowest.async_connect(results, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return OpenFailure{OpenStep::Connect, cec};
  if constexpr (kTls) {
    // SSL_set_tlsext_host_name, without the macro's C cast.
    if (!SSL_ctrl(ws.next_layer().native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(host.c_str())))
      co_return OpenFailure{OpenStep::ServerName, boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                                                           asio::error::get_ssl_category())};
    auto [tec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                          asio::as_tuple(asio::use_awaitable));
    if (tec) co_return OpenFailure{OpenStep::Tls, tec};
  }
  lowest.expires_never();
  configure(ws);
  auto [hec] = co_await ws.async_handshake(hostHeader, target, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return OpenFailure{OpenStep::Websocket, hec};
  co_return std::nullopt;
}

}  // namespace wetsock
