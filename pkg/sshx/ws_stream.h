// sshx::Stream over a Beast websocket stream whose handshake is done and
// whose executor is a strand: every write is one binary message, received
// messages (text taken as data too) are handed on in order.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>

#include "pkg/sshx/stream.h"

namespace sshx {

// Base is Stream or an interface derived from it; a derived adapter may
// write or close its own way (the tunnel server's sessions batch writes).
template <class WsStream, class Base = Stream>
class WsStreamAdapter : public Base, public std::enable_shared_from_this<WsStreamAdapter<WsStream, Base>> {
 public:
  explicit WsStreamAdapter(std::unique_ptr<WsStream> ws) : ws_(std::move(ws)) { ws_->binary(true); }
  boost::asio::any_io_executor Executor() override { return ws_->get_executor(); }
  void AsyncRead(Stream::ReadDone done) override {
    buf_.consume(buf_.size());
    ws_->async_read(buf_, [self = this->shared_from_this(), done = std::move(done)](boost::system::error_code ec,
                                                                                     std::size_t) {
      if (ec) return done(ec, {});
      auto d = self->buf_.data();
      std::string_view v(static_cast<const char*>(d.data()), d.size());
      // An empty message carries no bytes: wait for the next one.
      if (v.empty()) return self->AsyncRead(std::move(done));
      done(ec, v);
    });
  }
  void AsyncWrite(std::string_view data, Stream::WriteDone done) override {
    ws_->async_write(boost::asio::const_buffer(data.data(), data.size()),
                     [self = this->shared_from_this(), done = std::move(done)](boost::system::error_code ec,
                                                                                std::size_t) { done(ec); });
  }
  void Close() override {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(*ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    boost::beast::get_lowest_layer(*ws_).socket().close(ec);
  }
  WsStream& ws() { return *ws_; }

 private:
  std::unique_ptr<WsStream> ws_;
  boost::beast::flat_buffer buf_;
};

template <class WsStream>
std::shared_ptr<Stream> WebsocketStream(std::unique_ptr<WsStream> ws) {
  return std::make_shared<WsStreamAdapter<WsStream>>(std::move(ws));
}

}  // namespace sshx
