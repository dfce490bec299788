#include "pkg/zyltunnel/share/wsconn.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <future>

#include "pkg/birpc/wetsock/tls_buffers.h"
#include "pkg/sshx/ws_stream.h"
#include "pkg/util/batchio/batchio.h"
#include "pkg/zyltunnel/share/logger.h"
#include "pkg/httpx/textframes.h"

namespace share {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

class WetsockMessages final : public MessageConn {
 public:
  explicit WetsockMessages(std::shared_ptr<wetsock::Conn> c) : c_(std::move(c)) {}
  zerr::Error ReadView(std::string_view& view, bool* binary) override { return c_->ReadView(view, binary); }
  zerr::Error WriteBinary(std::string_view data) override { return c_->WriteBinary(data); }
  void CloseNow() override { c_->CloseNow(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::shared_ptr<wetsock::Conn> c_;
};

using httpx::TextAsBinary;

template <class Next>
class LenientConn final : public MessageConn, public std::enable_shared_from_this<LenientConn<Next>> {
 public:
  using WS = websocket::stream<TextAsBinary<Next>>;

  explicit LenientConn(std::unique_ptr<WS> ws) : ws_(std::move(ws)) {
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(*ws_).socket().remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  zerr::Error ReadView(std::string_view& view, bool* binary) override {
    std::lock_guard rl(readMu_);
    rbuf_.consume(rbuf_.size());
    std::promise<std::pair<beast::error_code, bool>> done;
    auto fut = done.get_future();
    auto self = this->shared_from_this();
    asio::post(ws_->get_executor(), [this, self, &done] {
      if (closed_) {
        done.set_value({asio::error::not_connected, false});
        return;
      }
      ws_->async_read(rbuf_, [this, &done](beast::error_code ec, std::size_t) {
        done.set_value({ec, ec ? false : ws_->next_layer().PopText()});
      });
    });
    auto [ec, text] = fut.get();
    if (ec) return zerr::Error::Msg(ec == websocket::error::closed ? "websocket: close 1000 (normal)" : ec.message());
    auto data = rbuf_.cdata();
    view = std::string_view(static_cast<const char*>(data.data()), data.size());
    if (binary) *binary = !text;
    return {};
  }

  zerr::Error WriteBinary(std::string_view data) override {
    std::lock_guard wl(writeMu_);
    std::promise<beast::error_code> done;
    auto fut = done.get_future();
    auto self = this->shared_from_this();
    asio::post(ws_->get_executor(), [this, self, &done, data] {
      if (closed_) {
        done.set_value(asio::error::not_connected);
        return;
      }
      ws_->binary(true);
      ws_->async_write(asio::buffer(data.data(), data.size()),
                       [&done](beast::error_code ec, std::size_t) { done.set_value(ec); });
    });
    auto ec = fut.get();
    return ec ? zerr::Error::Msg(ec.message()) : zerr::Error{};
  }

  void CloseNow() override {
    std::promise<void> done;
    auto fut = done.get_future();
    auto self = this->shared_from_this();
    asio::post(ws_->get_executor(), [this, self, &done] {
      if (!closed_) {
        closed_ = true;
        beast::error_code ec;
        beast::get_lowest_layer(*ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(*ws_).close();
      }
      done.set_value();
    });
    fut.wait();
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  std::unique_ptr<WS> ws_;
  std::mutex readMu_, writeMu_;
  beast::flat_buffer rbuf_;
  std::string remote_;
  bool closed_ = false;  // on the strand
};

// A session's websocket as the SSH layer's stream (see SessionStream): reads
// as every websocket stream does; a large write holds its TLS records in the
// batching layer and goes out in one piece.
template <class WS>
class SessionWs final : public sshx::WsStreamAdapter<WS, SessionStream> {
  using Adapter = sshx::WsStreamAdapter<WS, SessionStream>;

 public:
  using Adapter::Adapter;
  void AsyncWrite(std::string_view data, sshx::Stream::WriteDone done) override {
    auto* b = batchio::Under(this->ws());
    const bool hold = b && data.size() > batchio::kHoldAbove;
    if (b) b->hold(hold);
    this->ws().async_write(asio::const_buffer(data.data(), data.size()),
                           [self = this->shared_from_this(), hold, done = std::move(done)](beast::error_code ec,
                                                                                            std::size_t) mutable {
                             auto* under = batchio::Under(self->ws());
                             if (ec || !hold || !under) return done(ec);
                             under->hold(false);
                             under->async_flush([self, done = std::move(done)](beast::error_code fec) { done(fec); });
                           });
  }
  void Close() override {
    if (auto* b = batchio::Under(this->ws())) b->closing();
    Adapter::Close();
  }
  void Admitted() override {
    asio::post(this->ws().get_executor(), [self = this->shared_from_this()] {
      if (auto* b = batchio::Under(self->ws())) b->read_buffering(true);
      wetsock::KeepTlsBuffers(self->ws());
    });
  }
};

template <class Old>
zerr::Result<std::shared_ptr<MessageConn>> TakeOver(std::unique_ptr<Old> old) {
  using Next = std::decay_t<decltype(old->next_layer())>;
  auto ws = httpx::TakeOverText(std::move(old), true);  // ReadView tells text from binary
  if (!ws) return zerr::Fail(ws.error());
  return std::shared_ptr<MessageConn>(std::make_shared<LenientConn<Next>>(std::move(*ws)));
}

}  // namespace

std::shared_ptr<MessageConn> FromWetsock(std::shared_ptr<wetsock::Conn> c) {
  return std::make_shared<WetsockMessages>(std::move(c));
}

zerr::Result<std::shared_ptr<MessageConn>> TakeOverLenient(httpx::WebSocket ws) {
  return std::visit([](auto& p) { return TakeOver(std::move(p)); }, ws);
}

zerr::Result<std::shared_ptr<SessionStream>> TakeOverLenientStream(httpx::WebSocket ws) {
  return std::visit(
      [](auto& p) -> zerr::Result<std::shared_ptr<SessionStream>> {
        auto lenient = httpx::TakeOverText(std::move(p), false);
        if (!lenient) return zerr::Fail(lenient.error());
        // One SSH write, one frame: no cutting into buffer-sized pieces.
        (*lenient)->auto_fragment(false);
        using WS = typename std::decay_t<decltype(*lenient)>::element_type;
        return std::shared_ptr<SessionStream>(std::make_shared<SessionWs<WS>>(std::move(*lenient)));
      },
      ws);
}

zerr::Result<std::size_t> WsConn::Read(char* buf, std::size_t n) {
  if (n == 0) return 0;
  if (buffAt_ < buff_.size()) {
    std::size_t take = std::min(n, buff_.size() - buffAt_);
    std::memcpy(buf, buff_.data() + buffAt_, take);
    buffAt_ += take;
    if (buffAt_ == buff_.size()) {
      buff_.clear();
      buffAt_ = 0;
    }
    return take;
  }
  // An empty message carries nothing; reading on keeps 0 meaning the end.
  std::string_view msg;
  do {
    bool binary = true;
    if (auto err = ws_->ReadView(msg, &binary)) return zerr::Fail(err);
    if (!binary) StdLog("<WARNING> non-binary msg");
  } while (msg.empty());
  std::size_t take = std::min(n, msg.size());
  std::memcpy(buf, msg.data(), take);
  if (take < msg.size()) {
    buff_.assign(msg.substr(take));
    buffAt_ = 0;
  }
  return take;
}

zerr::Error WsConn::Write(std::string_view data) { return ws_->WriteBinary(data); }

zerr::Error WsConn::Close() {
  ws_->CloseNow();
  return {};
}

}  // namespace share
