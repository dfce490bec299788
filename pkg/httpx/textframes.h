// A stream layer under a Beast websocket that hands every text frame to
// Beast as a binary one. Beast checks the UTF-8 of text frames and fails
// the connection on bad bytes; where a text message is data like any other
// (the tunnel), or where its reader checks the text itself with a faster
// checker (the hub), that check must not run. The layer watches the frame
// headers of the bytes it reads (after the opening handshake), turns the
// opcode "text" into "binary" in place and, for a reader that asks for them
// (one PopText per message read), records per message whether it came as
// text.
//
// For a websocket whose opening handshake already happened on another
// stream object, the layer can replay a handshake: Replay feeds a request to
// Beast's accept and the answer Beast writes is dropped, so the new
// websocket opens without a byte on the wire.
//
// Used on the connection's strand only, like the stream it wraps.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <string>
#include <type_traits>
#include <utility>

#include "pkg/util/zerr/error.h"

namespace httpx {

// The frame-header watcher: fed every byte read, in order.
class FrameWatch {
 public:
  void Feed(unsigned char* p, std::size_t n);
  // Whether message kinds are recorded (off: PopText is always false).
  void Record(bool on) { record_ = on; }
  // Whether the oldest message not yet taken came as text (false when none).
  bool PopText() {
    if (texts_.empty()) return false;
    bool t = texts_.front();
    texts_.pop_front();
    return t;
  }

 private:
  enum class State { Head, Len, Mask, Payload } state_ = State::Head;
  int headAt_ = 0;            // bytes of the two fixed header bytes seen
  int lenBytes_ = 0;          // extended length bytes still to come
  bool masked_ = false;
  int maskLeft_ = 0;
  std::uint64_t payload_ = 0;  // payload bytes still to skip
  bool record_ = false;
  std::deque<bool> texts_;  // one entry per data message started, when recorded
};

template <class Next>
class TextAsBinary {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  explicit TextAsBinary(Next&& next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Serve this text to the next reads and drop what is written until the
  // end of an HTTP header ("\r\n\r\n").
  void Replay(std::string request) {
    replay_ = std::move(request);
    replayAt_ = 0;
    swallow_ = true;
    tail_.clear();
  }
  // From now on frame headers are watched (call after the handshake);
  // kinds: message kinds are recorded for PopText.
  void Watch(bool kinds) {
    watching_ = true;
    watch_.Record(kinds);
  }
  bool PopText() { return watch_.PopText(); }

  template <class MB>
  std::size_t read_some(const MB& b, boost::beast::error_code& ec) {
    ec = {};
    if (replayAt_ < replay_.size()) return fromReplay(b);
    std::size_t n = next_.read_some(b, ec);
    scan(b, n);
    return n;
  }
  template <class MB>
  std::size_t read_some(const MB& b) {
    return orThrow([&](boost::beast::error_code& ec) { return read_some(b, ec); });
  }
  template <class CB>
  std::size_t write_some(const CB& b, boost::beast::error_code& ec) {
    ec = {};
    if (swallow_) return drop(b);
    return next_.write_some(b, ec);
  }
  template <class CB>
  std::size_t write_some(const CB& b) {
    return orThrow([&](boost::beast::error_code& ec) { return write_some(b, ec); });
  }

  template <class MB, class Token>
  auto async_read_some(const MB& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const MB& b) {
          auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
          if (replayAt_ < replay_.size()) {
            std::size_t n = fromReplay(b);
            boost::asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::beast::error_code{}, n); });
            return;
          }
          next_.async_read_some(b, boost::asio::bind_executor(ex, [this, b, h = std::move(handler)](
                                                                      boost::beast::error_code ec, std::size_t n) mutable {
                                  scan(b, n);
                                  std::move(h)(ec, n);
                                }));
        },
        token, buffers);
  }

  template <class CB, class Token>
  auto async_write_some(const CB& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const CB& b) {
          if (swallow_) {
            std::size_t n = drop(b);
            auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
            boost::asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::beast::error_code{}, n); });
            return;
          }
          next_.async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

 private:
  // The throwing form of a call that reports its error in ec.
  template <class F>
  static std::size_t orThrow(F call) {
    boost::beast::error_code ec;
    std::size_t n = call(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class MB>
  std::size_t fromReplay(const MB& b) {
    std::size_t n = boost::asio::buffer_copy(b, boost::asio::buffer(replay_.data() + replayAt_, replay_.size() - replayAt_));
    replayAt_ += n;
    return n;
  }
  template <class CB>
  std::size_t drop(const CB& b) {
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
      boost::asio::const_buffer cb(*it);
      tail_.append(static_cast<const char*>(cb.data()), cb.size());
      n += cb.size();
    }
    if (tail_.find("\r\n\r\n") != std::string::npos) {
      swallow_ = false;
      tail_.clear();
    }
    return n;
  }
  template <class MB>
  void scan(const MB& b, std::size_t n) {
    if (!watching_) return;
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b) && n > 0; ++it) {
      boost::asio::mutable_buffer mb(*it);
      std::size_t take = std::min(n, mb.size());
      watch_.Feed(static_cast<unsigned char*>(mb.data()), take);
      n -= take;
    }
  }

  Next next_;
  FrameWatch watch_;
  bool watching_ = false;
  std::string replay_;
  std::size_t replayAt_ = 0;
  bool swallow_ = false;
  std::string tail_;
};

template <class Next>
void teardown(boost::beast::role_type role, TextAsBinary<Next>& s, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, TextAsBinary<Next>& s, Handler&& h) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

// A websocket over the layer, for a stream of type Old.
template <class Old>
using TextAsBinaryWs =
    boost::beast::websocket::stream<TextAsBinary<std::decay_t<decltype(std::declval<Old&>().next_layer())>>>;

// A handshake request for Beast's accept on a taken-over stream; the answer
// it writes is dropped by the layer, the peer saw the real one.
inline constexpr std::string_view kReplayRequest =
    "GET / HTTP/1.1\r\nHost: tunnel\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Moves an accepted websocket's connection under a new websocket whose layer
// turns text frames into binary ones. Its message limit and write buffer
// carry over; it has no timeouts. Nothing touches the socket here: the
// handshake comes from the layer and its answer goes nowhere. Call on the
// connection's strand, before anything was read after the handshake.
// kinds: the reader takes each message's kind with PopText (see Watch).
template <class Old>
zerr::Result<std::unique_ptr<TextAsBinaryWs<Old>>> TakeOverText(std::unique_ptr<Old> old, bool kinds) {
  namespace websocket = boost::beast::websocket;
  using Next = std::decay_t<decltype(old->next_layer())>;
  auto limit = old->read_message_max();
  auto writeBuffer = old->write_buffer_bytes();
  auto ws = std::make_unique<TextAsBinaryWs<Old>>(TextAsBinary<Next>(std::move(old->next_layer())));
  old.reset();
  ws->read_message_max(limit);
  ws->write_buffer_bytes(writeBuffer);
  ws->next_layer().Replay(std::string(kReplayRequest));
  boost::beast::error_code ec;
  ws->accept(ec);
  if (ec) return zerr::Fail(zerr::Error::Msg("websocket take-over: " + ec.message()));
  ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws->next_layer().Watch(kinds);
  return ws;
}

}  // namespace httpx
