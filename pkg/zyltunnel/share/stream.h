// Byte streams of the tunnel and the copy between two of them.
//
// A Stream is a blocking, thread-side byte stream: a TCP socket, an SSH
// channel, the SSH transport over a websocket. Its operations are called
// from ordinary threads, never from an io_context thread (an implementation
// over the network side posts to its strand and waits). One thread reads
// while another writes; Close may come from any thread at any time and
// makes blocked and later reads and writes fail or end.
//
// Pipe copies both ways with one thread per direction and a buffer each of
// 32 KiB, which grows to 256 KiB while a direction carries bulk data; that
// is the memory a tunnelled connection costs here. Each
// direction ends on its own (half-close). It serves what cannot be spliced
// on an SSH connection's strand (share/splice.h): SOCKS channels, and
// openers that are no SSH connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/util/zerr/error.h"

namespace share {

class Stream {
 public:
  virtual ~Stream() = default;
  // Up to n bytes; 0 at the end of the stream.
  virtual zerr::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // All of data, or an error.
  virtual zerr::Error Write(std::string_view data) = 0;
  virtual zerr::Error Close() = 0;
  // Ends the writing side only (the peer reads EOF); reads go on. A stream
  // without half-close closes.
  virtual zerr::Error CloseWrite() { return Close(); }
  // Closes as a failure, so that the peer sees an error rather than an
  // end; for a stream with no such means, Close.
  virtual void Abort() { (void)Close(); }  // an abort has no one to tell
};

// A connected socket owned by the stream. Close shuts the socket down (so a
// thread blocked in read or write returns) and releases the descriptor when
// the stream is destroyed.
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  zerr::Result<std::size_t> Read(char* buf, std::size_t n) override;
  zerr::Error Write(std::string_view data) override;
  zerr::Error Close() override;
  // shutdown(SHUT_WR).
  zerr::Error CloseWrite() override;
  // Resets the connection (the peer reads ECONNRESET, not EOF) and wakes
  // threads blocked on it; the descriptor is still released with the stream.
  void Abort() override;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mu_;
  bool closed_ = false;
};

// Connects by TCP to "host:port" (a name is resolved; "[v6]:port" too),
// with no time limit of its own. Errors read as "dial tcp <addr>: <cause>".
zerr::Result<std::unique_ptr<FdStream>> DialTCP(std::string_view hostport);

// Copies source→destination (sent) and destination→source (received). The
// end of one direction is passed on as it is (CloseWrite of the other
// stream), and the other direction goes on; both streams are closed,
// source first, once both directions ended. A failed read or write instead
// ends both at once: the stream that failed is closed and the other one
// aborted, so that a broken tunnel reaches the application as an error and
// not as the end of its data. Returns when both copies have stopped. Copy
// errors are not reported.
std::pair<std::int64_t, std::int64_t> Pipe(Stream& source, Stream& destination);

// An SSH channel presented as a network connection (for the SOCKS5 server):
// reads, writes and close go to the channel; both addresses are the
// connection itself with network "tcp" and an empty text; deadlines do
// nothing.
class RwcConn final : public Stream {
 public:
  explicit RwcConn(std::shared_ptr<Stream> channel) : ch_(std::move(channel)) {}
  zerr::Result<std::size_t> Read(char* buf, std::size_t n) override { return ch_->Read(buf, n); }
  zerr::Error Write(std::string_view data) override { return ch_->Write(data); }
  zerr::Error Close() override { return ch_->Close(); }
  zerr::Error CloseWrite() override { return ch_->CloseWrite(); }
  void Abort() override { ch_->Abort(); }

  const RwcConn& LocalAddr() const { return *this; }
  const RwcConn& RemoteAddr() const { return *this; }
  std::string Network() const { return "tcp"; }
  std::string String() const { return ""; }
  zerr::Error SetDeadline(std::int64_t) { return {}; }
  zerr::Error SetReadDeadline(std::int64_t) { return {}; }
  zerr::Error SetWriteDeadline(std::int64_t) { return {}; }

 private:
  std::shared_ptr<Stream> ch_;
};

}  // namespace share
