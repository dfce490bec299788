// A websocket connection for threads outside the io_context.
//
// The Beast stream lives on a strand; every operation is posted there and
// the calling thread waits for its completion, except WriteAsync and
// ReadEach, which leave the work to the connection's thread. Reads come from
// one thread at a time; data messages are written one at a time from one
// queue, in the order they were handed over (a message handed over while
// one is on its way costs no extra hand-off), and control frames (ping,
// close) one at a time beside them: a control frame goes out between two
// frames of a large message, never behind the whole message. A TLS stream is
// never read or written from two threads at once. Never call these from an
// io_context thread.
//
// Writes have a progress-based deadline: while a data message or a control
// frame is on its way and the peer acknowledges no byte of the stream for
// the write-stall limit, the connection is torn down and every pending and
// later operation fails. A slow peer that keeps taking bytes is never cut.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/batchio/batchio.h"
#include "pkg/util/zerr/error.h"

namespace wetsock {

using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
// TLS over batchio: the socket is read and written in large pieces.
using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<batchio::Stream<boost::beast::tcp_stream>>>;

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
  // As ReadView, but every message read is first offered to take on the
  // connection's strand (it must not block, and sees the message only for
  // the call): a message it takes is done with, and the next one is read
  // at once without waking this thread. view shows the first message take
  // declines.
  virtual zerr::Error ReadViewTaking(std::string_view& view, const std::function<bool(std::string_view)>& take,
                                     bool* binary = nullptr) = 0;
  // One message made of the pieces, written without joining them.
  virtual zerr::Error Write(std::initializer_list<std::string_view> pieces, bool binary = false) = 0;
  // One message made of the pieces (copied), handed to the connection
  // without waiting: the connection's thread writes it, and whatever is
  // handed over meanwhile, one message after another in the order they came
  // (Write's messages included). done runs on the connection's strand (it
  // must not block) once the message is written or has failed. Safe from
  // any thread, io threads included.
  virtual void WriteAsync(std::initializer_list<std::string_view> pieces, bool binary,
                          std::function<void(zerr::Error)> done) = 0;
  // As WriteAsync while no more than limit bytes wait (the look and the
  // count are one step, so writers on several threads together never pass
  // it by more than their last messages); false, with done dropped, otherwise.
  virtual bool WriteAsyncWithin(std::initializer_list<std::string_view> pieces, bool binary, std::size_t limit,
                                std::function<void(zerr::Error)> done) = 0;
  // Bytes handed to WriteAsync and not written yet.
  virtual std::size_t Backlog() const = 0;
  // Reads every next data message on the connection's strand and hands it
  // to onMessage there (the view lasts for the call; it must not block;
  // false stops the reading). Then onEnd runs once, with the read's failure
  // or an empty error when onMessage stopped it. For a connection that no
  // thread reads with Read or ReadView.
  virtual void ReadEach(std::function<bool(std::string_view, bool binary)> onMessage,
                        std::function<void(zerr::Error)> onEnd) = 0;
  zerr::Error WriteText(std::string_view s) { return Write({s}, false); }
  zerr::Error WriteBinary(std::string_view s) { return Write({s}, true); }
  virtual zerr::Error Ping(std::string_view payload = {}) = 0;
  // Starts a ping and returns at once; done runs on the connection's strand
  // (it must not block) once the ping is written or has failed.
  virtual void PingAsync(std::string_view payload, std::function<void(zerr::Error)> done) = 0;
  // Sends a close frame and waits for the peer's answer: for at most wait
  // when it is above zero (past it the connection is torn down and the
  // close fails), else for the handshake time-out of the connection.
  virtual zerr::Error CloseFrame(std::uint16_t code, std::string_view reason = {},
                                 std::chrono::milliseconds wait = std::chrono::milliseconds(0)) = 0;
  // Limit of a write's stall (no byte acknowledged while one is pending);
  // zero: none.
  virtual void SetWriteStall(std::chrono::milliseconds limit) = 0;
  // Tears the connection down at once; pending and later operations fail.
  virtual void CloseNow() = 0;
  virtual std::string RemoteAddr() const = 0;
};

// Wraps a stream whose websocket handshake is done. The stream's executor
// must be a strand (make_strand) of a running io_context. Its writes have no
// stall limit until SetWriteStall sets one.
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
  // A write that sees no byte acknowledged for this long tears the
  // connection down (zero: no limit).
  std::chrono::milliseconds writeStall{std::chrono::seconds(60)};
};

// Dials ws:// or wss:// (TLS verified against the roots, host name checked).
zerr::Result<std::shared_ptr<Conn>> Dial(boost::asio::io_context& ioc, const std::string& url,
                                         const DialOptions& opts = {});

}  // namespace wetsock
