// The websocket upgrade: a route handler takes over its connection as a
// Beast websocket stream, already accepted, on the connection's own strand
// (its executor). The route chooses sub-protocols, buffer sizes, message
// limit and origin check before the handshake; afterwards the stream is the
// route's alone (for example to hand to wetsock::Conn). The server no longer
// touches the connection once it is handed over.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "pkg/httpx/http.h"
#include "pkg/util/batchio/batchio.h"
#include "pkg/util/zerr/error.h"

namespace httpx {

using PlainWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
// TLS over a layer that reads and writes the socket in large pieces
// (pkg/util/batchio): one system call per few hundred KiB, not per record.
using TlsStream = boost::beast::ssl_stream<batchio::Stream<boost::beast::tcp_stream>>;
using TlsWebSocket = boost::beast::websocket::stream<TlsStream>;
// One of the two, by the listener the request came in on.
using WebSocket = std::variant<std::unique_ptr<PlainWebSocket>, std::unique_ptr<TlsWebSocket>>;

struct UpgradeOptions {
  // Sub-protocols this route speaks, preferred first; the answer names the
  // first of them that the client offered, or none.
  std::vector<std::string> subprotocols;
  // Largest message the stream reads (0: no limit).
  std::uint64_t readMessageMax = 0;
  // Size of the buffer for outgoing frames (0: the library's).
  std::size_t writeBufferBytes = 0;
  // Per-message compression (off unless asked for).
  bool compress = false;
  // Accepts the request's Origin; unset allows a missing Origin or one
  // whose host equals the Host header (the browser same-origin rule).
  std::function<bool(const Request&)> checkOrigin;
  // Extra header fields for the 101 answer.
  Headers header;
};

// An origin check that accepts every origin.
bool AnyOrigin(const Request&);

struct Upgraded {
  WebSocket ws;
  std::string subprotocol;  // the one chosen, or ""
};

// Answers the upgrade request and hands over the accepted stream. When the
// request is no websocket handshake (or the origin is refused) it answers
// with 400 (405, 403) and the reason, and returns that error. Call it from
// the route's handler before writing anything else; afterwards the writer
// is inert.
zerr::Result<Upgraded> Upgrade(ResponseWriter& w, Request& r, const UpgradeOptions& opts = {});

// True when the request asks for a websocket upgrade.
bool IsWebSocketUpgrade(const Request& r);

}  // namespace httpx
