// The SSH byte stream carried by a websocket: every chunk written is one
// binary message; reads join the payloads of the messages received, and the
// unread rest of a message is kept for the next read. A text message is
// used as data like a binary one, after the warning "<WARNING> non-binary
// msg" on the standard logger; an empty message is skipped (a read returns
// 0 only at the end). Close tears the connection down without a closing
// handshake.
//
// The websocket is seen as a MessageConn: a wetsock::Conn, or a taken-over
// server websocket whose text frames skip Beast's UTF-8 check
// (TakeOverLenient). Thread side only (the calls block): one reader and one
// writer at a time, Close from anywhere.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/birpc/wetsock/conn.h"
#include "pkg/httpx/websocket.h"
#include "pkg/sshx/stream.h"
#include "pkg/zyltunnel/share/stream.h"

namespace share {

class MessageConn {
 public:
  virtual ~MessageConn() = default;
  // The next message, valid until the next read; binary false for text.
  virtual zerr::Error ReadView(std::string_view& view, bool* binary) = 0;
  virtual zerr::Error WriteBinary(std::string_view data) = 0;
  virtual void CloseNow() = 0;
  virtual std::string RemoteAddr() const = 0;
};

std::shared_ptr<MessageConn> FromWetsock(std::shared_ptr<wetsock::Conn> c);

// Takes over a websocket the HTTP layer accepted so that text frames, valid
// UTF-8 or not, arrive as data. The stream must not be in use elsewhere;
// its read limit is kept. Reads and writes have no deadline of their own.
zerr::Result<std::shared_ptr<MessageConn>> TakeOverLenient(httpx::WebSocket ws);

// The server's side of a tunnel session for the SSH layer's own
// event-driven transport: each write one binary message, text frames taken
// as data; the websocket's strand and read limit are kept. Over TLS, the
// records of a message larger than 32 KiB go to the socket together
// (batchio's held writes, flushed as the write ends), and once the peer is
// admitted (Admitted, any thread) the socket is read in 256 KiB pieces and
// the TLS record buffers are kept, as for the hub's admitted sessions; a
// peer not yet admitted holds no such buffers.
class SessionStream : public sshx::Stream {
 public:
  virtual void Admitted() = 0;
};
zerr::Result<std::shared_ptr<SessionStream>> TakeOverLenientStream(httpx::WebSocket ws);

class WsConn final : public Stream {
 public:
  explicit WsConn(std::shared_ptr<MessageConn> ws) : ws_(std::move(ws)) {}
  explicit WsConn(std::shared_ptr<wetsock::Conn> ws) : ws_(FromWetsock(std::move(ws))) {}

  zerr::Result<std::size_t> Read(char* buf, std::size_t n) override;
  zerr::Error Write(std::string_view data) override;
  zerr::Error Close() override;
  std::string RemoteAddr() const { return ws_->RemoteAddr(); }

 private:
  std::shared_ptr<MessageConn> ws_;
  std::string buff_;        // unread rest of the last message
  std::size_t buffAt_ = 0;  // where the unread rest starts in buff_
};

}  // namespace share
