// A stream layer that moves bytes in large pieces: put between a TLS stream
// and its socket, it turns one system call per TLS record (16 KiB) into one
// per few hundred KiB. Until its owner turns them on, reads and writes pass
// straight through.
//
// Reads (read_buffering(true)): the socket is read into a buffer of
// kReadChunk bytes, and the layer above is served from it. A read that asks
// for at least a chunk goes straight to the socket. A read never waits for
// a write.
//
// Writes pass straight through, except while the owner holds them
// (hold(true)): then writes of up to kWriteCap bytes in all are copied into
// the layer and complete at once, and the collected bytes go out in one
// write when the cap would be passed or when the owner asks (async_flush).
// The owner holds writes only while it writes a run of messages (see
// HoldFor), lets go (hold(false)) when the run ends and then flushes, so nothing it wrote
// stays behind; a write that comes while writes are not held (a pong
// written by a read, a TLS alert) takes what was collected along, in order,
// and a websocket teardown sends what was collected before the TLS
// shutdown waits for the peer. accepted() and sent() count the bytes the
// layer took from above and handed to the socket: a message is out once
// sent() reaches accepted() as it was when the message's write completed.
// A write that fails leaves its error for every later write and flush.
//
// Like the stream below it, the layer is used from one strand: one read
// and one write (or flush) at a time, which a TLS stream above it keeps.
// It is never moved (Beast's TLS stream holds it in place).
//
// Owners: every TLS websocket has the layer (httpx::TlsStream,
// wetsock::TlsWs). Read buffering is on for the connections wetsock::Dial
// made and for hub sessions once admitted, which also keep their TLS record
// buffers (wetsock/tls_buffers.h); the HTTP server never turns the layer on
// for peers it has not vetted. Writes are held by wetsock::Conn's writer and
// the hub's session writer, per HoldFor, never while a ping or close frame
// is under way (Beast's close keeps the write side until the peer answers).
//
// Why: on virtual machines every system call is costly, and a 1 GiB
// transfer made about 90,000 socket reads and writes per process, one per
// TLS record, before this layer.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace batchio {

inline constexpr std::size_t kReadChunk = 256 * 1024;
inline constexpr std::size_t kWriteCap = 256 * 1024;
// The write buffer's room kept between runs.
inline constexpr std::size_t kKeepWrite = 64 * 1024;
// Owners hold writes for a message larger than this even when nothing
// follows it: its TLS records then go out together.
inline constexpr std::size_t kHoldAbove = 32 * 1024;
// A run of small messages goes out whenever this much has collected, so
// that the first answers of a burst are on their way while the later ones
// are written, not kept back until the last.
inline constexpr std::size_t kRunFlush = 16 * 1024;

// Whether an owner holds the write of a message of `bytes` bytes, with
// more messages queued behind it or not, and `collected` bytes held in the
// layer already: a large message always; in a run, one over kRunFlush
// always and a small one until kRunFlush bytes have collected (that write
// then takes them along); a lone small message never.
constexpr bool HoldFor(std::size_t bytes, bool more, std::size_t collected) noexcept {
  return bytes > kHoldAbove || (more && (bytes > kRunFlush || collected < kRunFlush));
}

template <class Next>
class Stream {
 public:
  using next_layer_type = Next;
  // The socket under a Beast stream (asio's TLS stream asks for it).
  using lowest_layer_type = typename Next::socket_type;
  using executor_type = typename Next::executor_type;
  using error_code = boost::system::error_code;

  template <class Arg, class = std::enable_if_t<!std::is_same_v<std::decay_t<Arg>, Stream>>>
  explicit Stream(Arg&& arg) : next_(std::forward<Arg>(arg)), gate_(next_.get_executor()) {}
  Stream(Stream&&) = delete;
  Stream& operator=(Stream&&) = delete;

  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // Reads through a buffer of kReadChunk bytes (see the top of the file).
  void read_buffering(bool on) noexcept { rbufOn_ = on; }
  // While held, writes collect in the layer (see the top of the file).
  // Once a teardown has begun writes are never held again: what the TLS
  // shutdown writes must not stay behind.
  void hold(bool on) noexcept {
    hold_ = on && !closing_;
    if (!hold_ && !flushing_) releaseIfIdle();
  }
  // A teardown begins (see hold).
  void closing() noexcept {
    closing_ = true;
    hold(false);
  }
  // Bytes written to the layer and not yet to the stream below.
  std::size_t collected() const noexcept { return wbuf_.size(); }
  // Room the layer keeps for collecting.
  std::size_t reserved() const noexcept { return wbuf_.capacity(); }
  // Bytes the layer took from above, and of those, handed to the stream
  // below.
  std::uint64_t accepted() const noexcept { return accepted_; }
  std::uint64_t sent() const noexcept { return sent_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(ReadOp<Buffers>{*this, buffers}, token,
                                                                             next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(WriteOp<Buffers>{*this, buffers}, token,
                                                                             next_);
  }

  // Writes what was collected; completes once it is written (at once when
  // nothing was).
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_compose<Token, void(error_code)>(FlushOp{*this}, token, next_);
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    if (boost::asio::buffer_size(buffers) == 0) return 0;
    if (rpos_ == rend_) {
      if (!rbufOn_ || boost::asio::buffer_size(buffers) >= kReadChunk) return next_.read_some(buffers, ec);
      ensureRead();
      std::size_t n = next_.read_some(boost::asio::buffer(rbuf_.get(), kReadChunk), ec);
      if (n == 0) return 0;
      ec = {};
      rpos_ = 0;
      rend_ = n;
    }
    return takeRead(buffers);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) boost::throw_exception(boost::system::system_error(ec));
    return n;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    flush(ec);  // refuses beside an async write: the two never mix
    if (ec) return 0;
    std::size_t n = next_.write_some(buffers, ec);
    if (ec) werr_ = ec;
    accepted_ += n;
    sent_ += n;
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) boost::throw_exception(boost::system::system_error(ec));
    return n;
  }

  // Writes what was collected, blocking (for the stream's blocking users).
  void flush(error_code& ec) {
    ec = werr_;
    if (!ec && (flushing_ || writing_)) ec = boost::asio::error::in_progress;
    if (ec || wbuf_.empty()) return;
    boost::asio::write(next_, boost::asio::buffer(wbuf_), ec);
    if (!ec) sent_ += wbuf_.size();
    wbuf_.clear();
    if (ec) werr_ = ec;
  }

 private:
  using Clock = boost::asio::steady_timer::clock_type;

  void ensureRead() {
    if (!rbuf_) rbuf_ = std::make_unique<char[]>(kReadChunk);
  }

  template <class Buffers>
  std::size_t takeRead(const Buffers& buffers) {
    std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(rbuf_.get() + rpos_, rend_ - rpos_));
    rpos_ += n;
    return n;
  }

  // A flush (or a write that carries the collected bytes) is on its way;
  // other writes wait at the gate until it ends.
  void closeGate() {
    flushing_ = true;
    gate_.expires_at(Clock::time_point::max());
  }
  // A run that has ended keeps no large buffer.
  void releaseIfIdle() {
    if (!hold_ && wbuf_.empty() && wbuf_.capacity() > kKeepWrite) std::vector<char>().swap(wbuf_);
  }
  // release: a flush ends a run and lets its buffer go; a write that
  // carried what was collected may come in the middle of one (see HoldFor),
  // which then goes on collecting into the same buffer, given back at the
  // run's end (a close frame that carried it: once the close is done).
  void openGate(const error_code& ec, bool release = true) {
    flushing_ = false;
    if (!ec) sent_ += wbuf_.size();
    wbuf_.clear();
    if (release) releaseIfIdle();
    if (ec) werr_ = ec;
    gate_.cancel();
  }

  template <class Buffers>
  struct ReadOp {
    Stream& s;
    Buffers buffers;
    enum { kStart, kServed, kDirect, kFilled } state = kStart;
    std::size_t served = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      switch (state) {
        case kStart:
          if (s.rpos_ < s.rend_ || boost::asio::buffer_size(buffers) == 0) {
            served = s.rpos_ < s.rend_ ? s.takeRead(buffers) : 0;
            state = kServed;
            boost::asio::post(s.get_executor(), std::move(self));
            return;
          }
          if (!s.rbufOn_ || boost::asio::buffer_size(buffers) >= kReadChunk) {
            state = kDirect;
            s.next_.async_read_some(buffers, std::move(self));
            return;
          }
          s.ensureRead();
          state = kFilled;
          s.next_.async_read_some(boost::asio::buffer(s.rbuf_.get(), kReadChunk), std::move(self));
          return;
        case kServed:
          self.complete(error_code{}, served);
          return;
        case kDirect:
          self.complete(ec, n);
          return;
        case kFilled:
          if (n == 0) {
            self.complete(ec, 0);
            return;
          }
          s.rpos_ = 0;
          s.rend_ = n;
          self.complete(error_code{}, s.takeRead(buffers));
          return;
      }
    }
  };

  template <class Buffers>
  struct WriteOp {
    Stream& s;
    Buffers buffers;
    enum { kStart, kTaken, kFailed, kThrough, kCarried } state = kStart;
    std::size_t size = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      switch (state) {
        case kStart:
          if (s.flushing_) {
            // Woken (as cancelled) when the flush ends; then looks again.
            s.gate_.async_wait(std::move(self));
            return;
          }
          size = boost::asio::buffer_size(buffers);
          if (s.werr_) {
            state = kFailed;
            boost::asio::post(s.get_executor(), std::move(self));
            return;
          }
          if (s.hold_ && s.wbuf_.size() + size <= kWriteCap) {
            const std::size_t at = s.wbuf_.size();
            if (s.wbuf_.capacity() < kWriteCap) s.wbuf_.reserve(kWriteCap);
            s.wbuf_.resize(at + size);
            boost::asio::buffer_copy(boost::asio::buffer(s.wbuf_.data() + at, size), buffers);
            s.accepted_ += size;
            state = kTaken;
            boost::asio::post(s.get_executor(), std::move(self));
            return;
          }
          if (s.wbuf_.empty()) {
            state = kThrough;
            s.writing_ = true;
            s.next_.async_write_some(buffers, std::move(self));
            return;
          }
          // The collected bytes and this write, in one go.
          state = kCarried;
          s.closeGate();
          boost::asio::async_write(s.next_, Joined(s.wbuf_, buffers), std::move(self));
          return;
        case kTaken:
          self.complete(error_code{}, size);
          return;
        case kFailed:
          self.complete(s.werr_, 0);
          return;
        case kThrough:
          s.writing_ = false;
          if (ec) s.werr_ = ec;
          s.accepted_ += n;
          s.sent_ += n;
          self.complete(ec, n);
          return;
        case kCarried:
          if (!ec) {
            s.accepted_ += size;
            s.sent_ += size;
          }
          s.openGate(ec, false);
          self.complete(ec, ec ? 0 : size);
          return;
      }
    }

    static std::vector<boost::asio::const_buffer> Joined(const std::vector<char>& head, const Buffers& tail) {
      std::vector<boost::asio::const_buffer> v;
      v.emplace_back(head.data(), head.size());
      for (auto it = boost::asio::buffer_sequence_begin(tail); it != boost::asio::buffer_sequence_end(tail); ++it)
        v.emplace_back(*it);
      return v;
    }
  };

  struct FlushOp {
    Stream& s;
    enum { kStart, kDone, kWritten } state = kStart;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
      switch (state) {
        case kStart:
          if (s.flushing_) {
            s.gate_.async_wait(std::move(self));
            return;
          }
          if (s.wbuf_.empty() || s.werr_) {
            s.wbuf_.clear();  // after a failure nothing collected can go
            s.releaseIfIdle();
            state = kDone;
            boost::asio::post(s.get_executor(), std::move(self));
            return;
          }
          state = kWritten;
          s.closeGate();
          boost::asio::async_write(s.next_, boost::asio::buffer(s.wbuf_), std::move(self));
          return;
        case kDone:
          self.complete(s.werr_);
          return;
        case kWritten:
          s.openGate(ec);
          self.complete(ec);
          return;
      }
    }
  };

  Next next_;
  boost::asio::steady_timer gate_;
  std::unique_ptr<char[]> rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
  bool rbufOn_ = false;
  std::vector<char> wbuf_;
  std::uint64_t accepted_ = 0, sent_ = 0;
  bool hold_ = false;
  bool closing_ = false;
  bool flushing_ = false;
  bool writing_ = false;  // a write straight through is on its way
  error_code werr_;
};

// The layer somewhere under a stream (the stream itself, or down its chain
// of next layers), or null when there is none (plain TCP).
template <class S>
auto* Find(S& s) {
  using Layer = Stream<boost::beast::tcp_stream>;
  if constexpr (std::is_same_v<S, Layer>)
    return &s;
  else if constexpr (requires { s.next_layer(); })
    return Find(s.next_layer());
  else
    return static_cast<Layer*>(nullptr);
}

// The layer under a websocket (over TLS over it, perhaps through further
// layers), or null for any other websocket (plain TCP).
template <class WebSocket>
auto* Under(WebSocket& ws) {
  return Find(ws.next_layer());
}

// A websocket's teardown: what was collected (a close answer written while
// writes were held) goes out before the TLS shutdown waits for the peer's
// answer to it, and again before the socket is closed (the shutdown's own
// alert). Beast finds these through the stream's type.
namespace detail {

// Runs handler's completion where handler would have run (its executor).
template <class Handler, class Executor>
auto Rebound(Handler&& handler, const Executor& fallback) {
  auto ex = boost::asio::get_associated_executor(handler, fallback);
  return boost::asio::bind_executor(ex, std::forward<Handler>(handler));
}

}  // namespace detail

template <class Next>
void teardown(boost::beast::role_type role, Stream<Next>& s, boost::beast::error_code& ec) {
  s.closing();
  s.flush(ec);
  using boost::beast::websocket::teardown;
  boost::beast::error_code ec2;
  teardown(role, s.next_layer(), ec ? ec2 : ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, Stream<Next>& s, Handler&& handler) {
  s.closing();
  auto h = detail::Rebound(std::forward<Handler>(handler), s.get_executor());
  auto ex = boost::asio::get_associated_executor(h);
  s.async_flush(boost::asio::bind_executor(ex, [&s, role, h = std::move(h)](boost::beast::error_code ec) mutable {
    using boost::beast::websocket::async_teardown;
    // A failed flush still closes the socket below.
    auto hEx = boost::asio::get_associated_executor(h);
    async_teardown(role, s.next_layer(),
                   boost::asio::bind_executor(hEx, [ec, h = std::move(h)](boost::beast::error_code ec2) mutable {
                     std::move(h)(ec ? ec : ec2);
                   }));
  }));
}

template <class Next>
void teardown(boost::beast::role_type role, boost::beast::ssl_stream<Stream<Next>>& s,
              boost::beast::error_code& ec) {
  s.next_layer().closing();
  boost::beast::error_code fec;
  s.next_layer().flush(fec);
  boost::beast::teardown(role, s, ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, boost::beast::ssl_stream<Stream<Next>>& s, Handler&& handler) {
  auto& layer = s.next_layer();
  layer.closing();
  auto h = detail::Rebound(std::forward<Handler>(handler), s.get_executor());
  auto ex = boost::asio::get_associated_executor(h);
  // A failed flush leaves its error in the layer; the TLS shutdown then
  // fails at once and the socket is closed below it.
  layer.async_flush(boost::asio::bind_executor(ex, [&s, role, h = std::move(h)](boost::beast::error_code) mutable {
    boost::beast::async_teardown(role, s, std::move(h));
  }));
}

}  // namespace batchio
