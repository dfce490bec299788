// A websocket connection for threads outside the io_context.
//
// The Beast stream lives on a strand; every operation is posted there and
// the calling thread waits for its completion. Reads come from one thread at
// a time; writes (data, ping and close frames) are serialised here, so a TLS
// stream is never read or written from two threads at once. Never call these
// from an io_context thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/zerr/error.h"

namespace wetsock {

using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// Largest message a connection reads: well above the largest reply part
// (a 50,000-entry listing is tens of MB).
inline constexpr std::uint64_t kReadMessageMax = 512ull << 20;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;

  // The next data message (text or binary).
  virtual zerr::Error Read(std::string& out, bool* binary = nullptr) = 0;
  // As Read, without copying: view shows the message in the connection's
  // read buffer and stays valid until the next read (reads come from one
  // thread at a time).
  virtual zerr::Error ReadView(std::string_view& view, bool* binary = nullptr) = 0;
  // One message made of the pieces, written without joining them.
  virtual zerr::Error Write(std::initializer_list<std::string_view> pieces, bool binary = false) = 0;
  zerr::Error WriteText(std::string_view s) { return Write({s}, false); }
  zerr::Error WriteBinary(std::string_view s) { return Write({s}, true); }
  virtual zerr::Error Ping(std::string_view payload = {}) = 0;
  // Sends a close frame and waits (bounded) for the peer's answer.
  virtual zerr::Error CloseFrame(std::uint16_t code, std::string_view reason = {}) = 0;
  // Tears the connection down at once; pending and later operations fail.
  virtual void CloseNow() = 0;
  virtual std::string RemoteAddr() const = 0;
};

// Wraps a stream whose websocket handshake is done. The stream's executor
// must be a strand (make_strand) of a running io_context.
// keep: anything the stream needs alive as long as the connection (its TLS context).
std::shared_ptr<Conn> FromPlain(std::unique_ptr<PlainWs> ws, std::shared_ptr<void> keep = nullptr);
std::shared_ptr<Conn> FromTls(std::unique_ptr<TlsWs> ws, std::shared_ptr<void> keep = nullptr);

struct DialOptions {
  std::string caFile;          // trusted roots; empty: the system's
  std::string subprotocol;     // offered Sec-WebSocket-Protocol, if any
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::size_t readBufferSize = 0;   // 0: Beast's default
  // Client frames are masked through this buffer: a small one turns one large
  // message into many small TLS writes.
  std::size_t writeBufferSize = 256 * 1024;
};

// Dials ws:// or wss:// (TLS verified against the roots, host name checked).
zerr::Result<std::shared_ptr<Conn>> Dial(boost::asio::io_context& ioc, const std::string& url,
                                         const DialOptions& opts = {});

}  // namespace wetsock
