#include "pkg/sshx/stream.h"

#include <boost/asio/write.hpp>

namespace sshx {
namespace {

class TcpStreamImpl final : public Stream, public std::enable_shared_from_this<TcpStreamImpl> {
 public:
  explicit TcpStreamImpl(boost::asio::ip::tcp::socket s) : s_(std::move(s)) {
    boost::system::error_code ec;
    s_.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  }
  boost::asio::any_io_executor Executor() override { return s_.get_executor(); }
  void AsyncRead(ReadDone done) override {
    s_.async_read_some(boost::asio::buffer(buf_, sizeof buf_),
                       [self = shared_from_this(), done = std::move(done)](boost::system::error_code ec,
                                                                           std::size_t n) {
                         done(ec, ec ? std::string_view() : std::string_view(self->buf_, n));
                       });
  }
  void AsyncWrite(std::string_view data, WriteDone done) override {
    boost::asio::async_write(s_, boost::asio::const_buffer(data.data(), data.size()),
                             [self = shared_from_this(), done = std::move(done)](boost::system::error_code ec,
                                                                                 std::size_t) { done(ec); });
  }
  void Close() override {
    boost::system::error_code ec;
    s_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    s_.close(ec);
  }

 private:
  boost::asio::ip::tcp::socket s_;
  char buf_[64 * 1024];
};

}  // namespace

std::shared_ptr<Stream> TcpStream(boost::asio::ip::tcp::socket socket) {
  return std::make_shared<TcpStreamImpl>(std::move(socket));
}

}  // namespace sshx
