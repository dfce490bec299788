// Getting the client's websocket: URLs as the client reads them, the plain
// dial (optionally through an HTTP CONNECT proxy with Basic authentication
// from the proxy URL's user information) and the TLS dial of "/tunnel".
// Blocking; the websockets live on a strand of the given io_context, which
// must be running on another thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/birpc/wetsock/conn.h"
#include "pkg/util/zerr/error.h"

namespace client {

struct Url {
  std::string scheme;
  std::optional<std::string> user, pass;  // user information, when present
  std::string host;                       // as written, "[v6]" with brackets, port included
  std::string path;                       // path and query as written (may be empty)

  std::string Hostname() const;  // host without port and brackets
  std::string Port() const;      // "" without one
  // scheme "://" [user[:pass] "@"] host path
  std::string String() const;
};

// A URL with a scheme and an authority ("scheme://host..."). Errors name
// the text with its password hidden.
zerr::Result<Url> ParseURL(std::string_view text);

struct PlainDial {
  std::string url;                  // the ws:// URL of the server
  std::optional<Url> proxy;         // HTTP CONNECT proxy
  std::string hostHeader;           // replaces the Host header when set
  std::chrono::milliseconds handshakeTimeout{45000};
};
zerr::Result<std::shared_ptr<wetsock::Conn>> DialPlain(boost::asio::io_context& ioc, const PlainDial& d);

// TLS to the URL's host and port, verified against the default trust and the
// host name, then the opening handshake. *handshake tells which step failed.
zerr::Result<std::shared_ptr<wetsock::Conn>> DialTLS(boost::asio::io_context& ioc, const Url& url, bool* handshake);

}  // namespace client
