// The SSH layer (pkg/sshx, callbacks on a strand) seen from the blocking
// side of the tunnel (share::Stream, used from ordinary threads), and a
// thread-side websocket seen as the SSH layer's transport.
//
// ConnOpener (and share's ChannelStream and IncomingChannel) wrap sshx objects for
// share's TCPProxy, Pipe and HandleTCPStream: each call posts to the
// connection's strand and waits for the callback, so they must never be
// called from an io_context thread.
//
// MessageTransport runs SSH over a wetsock::Conn (one binary message per
// write; received messages, text too, handed on in order, empty ones
// skipped) without a thread of its own: the websocket is read on its own
// strand (ReadEach), each message copied once out of its read buffer and
// handed to SSH's strand, and SSH's writes are handed to the websocket's
// writer as they come (WriteAsync, one copy), their ends posted back. The
// websocket reads up to two messages ahead of SSH and then pauses until SSH
// takes one, so that the websocket's read and its TLS run beside SSH's own
// work instead of taking turns with it, and what is held stays bounded.
// Any end of the websocket reads as the end of the stream.
//
// SSH may close the transport from its strand (which never blocks); the
// owner ends it with Shutdown. Until then the websocket's io_context and
// the strand's must keep running.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/birpc/wetsock/conn.h"
#include "pkg/sshx/conn.h"
#include "pkg/zyltunnel/share/sshstream.h"
#include "pkg/zyltunnel/share/stream.h"
#include "pkg/zyltunnel/share/tunnel.h"

namespace client {

class ConnOpener final : public share::ChannelOpener {
 public:
  explicit ConnOpener(std::shared_ptr<sshx::Conn> conn) : conn_(std::move(conn)) {}
  zerr::Result<std::shared_ptr<share::Stream>> OpenChannel(std::string_view type, std::string_view data) override;
  std::shared_ptr<sshx::Conn> Ssh() const override { return conn_; }
  // Sends a global request with want-reply and waits for its answer.
  struct Answer {
    zerr::Error err;  // the connection ended first
    bool ok = false;
    std::string data;
  };
  Answer Request(std::string name, std::string data);
  const std::shared_ptr<sshx::Conn>& conn() const { return conn_; }

 private:
  std::shared_ptr<sshx::Conn> conn_;
};

class MessageTransport final : public sshx::Stream, public std::enable_shared_from_this<MessageTransport> {
 public:
  // strand: where the SSH connection lives (a strand of a running
  // io_context). Starts reading the websocket.
  static std::shared_ptr<MessageTransport> Make(std::shared_ptr<wetsock::Conn> ws, boost::asio::any_io_executor strand);
  ~MessageTransport() override;
  MessageTransport(const MessageTransport&) = delete;
  MessageTransport& operator=(const MessageTransport&) = delete;

  boost::asio::any_io_executor Executor() override { return strand_; }
  void AsyncRead(ReadDone done) override;
  void AsyncWrite(std::string_view data, WriteDone done) override;
  // Closes the websocket; pending reads and writes end. Any thread.
  void Close() override;
  // Closes the websocket; a read SSH still waits for, or a read or write
  // it asks for later, then fails on the strand. Not from a thread of the
  // strand's io_context (it waits for the websocket's close), and while
  // that io_context runs.
  void Shutdown();

 private:
  MessageTransport(std::shared_ptr<wetsock::Conn> ws, boost::asio::any_io_executor strand)
      : ws_(std::move(ws)), strand_(std::move(strand)) {}
  // Reads messages on the websocket's strand until two wait or it ends.
  void StartReading();
  bool OnMessage(std::string_view view, bool binary);
  void OnReadEnd(const zerr::Error& err);

  std::shared_ptr<wetsock::Conn> ws_;
  boost::asio::any_io_executor strand_;
  std::mutex mu_;
  bool closed_ = false;
  bool ended_ = false;  // shut down: requests fail at once
  ReadDone read_;
  // Messages read ahead while SSH still works on the one it holds: the
  // websocket's read (and TLS) goes on beside SSH's own work.
  static constexpr std::size_t kReadAhead = 2;
  std::deque<std::string> ahead_;
  std::string held_;       // the message SSH holds (its view)
  bool readEnd_ = false;   // the websocket's reading has ended
  bool paused_ = false;    // reading stopped with kReadAhead messages held
};

}  // namespace client
