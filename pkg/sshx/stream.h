// The byte stream an SSH connection runs over. Implementations exist for a
// TCP socket and for a websocket (each write one binary message; the
// payloads of received messages, text or binary, joined in order).
//
// All calls and completions happen on Executor(), which must be a strand or
// a single-threaded io_context; there is at most one read and one write
// outstanding at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string_view>

namespace sshx {

class Stream {
 public:
  using ReadDone = std::function<void(boost::system::error_code, std::string_view)>;
  using WriteDone = std::function<void(boost::system::error_code)>;
  virtual ~Stream() = default;
  virtual boost::asio::any_io_executor Executor() = 0;
  // The next bytes from the peer (never empty on success); the view stays
  // valid until the next AsyncRead.
  virtual void AsyncRead(ReadDone done) = 0;
  // Writes all of data, which must stay alive until done runs.
  virtual void AsyncWrite(std::string_view data, WriteDone done) = 0;
  // Ends the stream; outstanding operations complete with an error.
  virtual void Close() = 0;
};

// A connected socket whose executor is a strand.
std::shared_ptr<Stream> TcpStream(boost::asio::ip::tcp::socket socket);

}  // namespace sshx
