#include "pkg/birpc/wetsock/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/container/small_vector.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <future>
#include <mutex>

#include "pkg/birpc/wetsock/open.h"
#include "pkg/birpc/wetsock/tcp_progress.h"
#include "pkg/birpc/wetsock/tls_buffers.h"
#include "pkg/util/zurl/zurl.h"

namespace wetsock {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

zerr::Error FromEc(const beast::error_code& ec) {
  if (!ec) return {};
  if (ec == websocket::error::closed) return zerr::Error::Msg("websocket: close 1000 (normal)");
  return zerr::Error::Msg(ec.message());
}

template <class WS>
class ConnT final : public Conn {
 public:
  ConnT(std::unique_ptr<WS> ws, std::shared_ptr<void> keep) : keep_(std::move(keep)), ws_(std::move(ws)) {
    ws_->read_message_max(kReadMessageMax);
    beast::error_code ec;
    // Small frames (calls, acknowledgements) must not wait for Nagle.
    beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true), ec);
    auto ep = beast::get_lowest_layer(*ws_).socket().remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  // Whatever still waits when the last holder lets go (its io_context
  // stopped before the writes ended) fails rather than leave its writer
  // waiting; what already left the layer counts as written. The callbacks
  // only hand results over (they must not throw).
  ~ConnT() override {
    const auto gone = zerr::Error::Msg("websocket: connection gone");
    settleUnsent({});
    settleUnsent(gone);
    if (cur_.done) finishCurrent(gone);
    for (auto& o : outQ_)
      if (o.done) o.done(gone);
    for (auto& c : ctrlQ_)
      if (c.done) c.done(gone);
  }

  zerr::Error Read(std::string& out, bool* binary) override {
    std::lock_guard rl(readMu_);
    std::string_view v;
    if (auto err = readLocked(v, binary, nullptr)) return err;
    out.assign(v.data(), v.size());
    return {};
  }

  zerr::Error ReadView(std::string_view& view, bool* binary) override {
    std::lock_guard rl(readMu_);
    return readLocked(view, binary, nullptr);
  }

  zerr::Error ReadViewTaking(std::string_view& view, const std::function<bool(std::string_view)>& take,
                             bool* binary) override {
    std::lock_guard rl(readMu_);
    return readLocked(view, binary, take ? &take : nullptr);
  }

  zerr::Error Write(std::initializer_list<std::string_view> pieces, bool binary) override {
    // The pieces stay the caller's until the write ends, which the stall
    // limit bounds.
    Out out;
    for (auto p : pieces)
      if (!p.empty()) out.bufs.emplace_back(p.data(), p.size());
    out.binary = binary;
    std::promise<zerr::Error> done;
    auto fut = done.get_future();
    out.done = [&done](zerr::Error err) { done.set_value(std::move(err)); };
    enqueue(std::move(out));
    return fut.get();
  }

  void WriteAsync(std::initializer_list<std::string_view> pieces, bool binary,
                  std::function<void(zerr::Error)> done) override {
    const std::size_t n = Size(pieces);
    backlog_.fetch_add(n, std::memory_order_relaxed);
    enqueueOwned(pieces, n, binary, std::move(done));
  }

  bool WriteAsyncWithin(std::initializer_list<std::string_view> pieces, bool binary, std::size_t limit,
                        std::function<void(zerr::Error)> done) override {
    const std::size_t n = Size(pieces);
    std::size_t cur = backlog_.load(std::memory_order_relaxed);
    do {
      if (cur > limit) return false;
    } while (!backlog_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    enqueueOwned(pieces, n, binary, std::move(done));
    return true;
  }

  std::size_t Backlog() const override { return backlog_.load(std::memory_order_relaxed); }

  void ReadEach(std::function<bool(std::string_view, bool)> onMessage,
                std::function<void(zerr::Error)> onEnd) override {
    auto self = shared_from_this();
    asio::post(ws_->get_executor(),
               [this, self, onMessage = std::move(onMessage), onEnd = std::move(onEnd)]() mutable {
                 eachMessage_ = std::move(onMessage);
                 eachEnd_ = std::move(onEnd);
                 readNext();
               });
  }

  zerr::Error Ping(std::string_view payload) override {
    auto done = std::make_shared<std::promise<zerr::Error>>();
    auto fut = done->get_future();
    PingAsync(payload, [done](zerr::Error err) { done->set_value(std::move(err)); });
    return fut.get();
  }

  void PingAsync(std::string_view payload, std::function<void(zerr::Error)> done) override {
    auto pl = payload.substr(0, 125);
    websocket::ping_data pd(pl.data(), pl.size());
    control([this, pd](Completion cb) { ws_->async_ping(pd, std::move(cb)); }, std::move(done));
  }

  zerr::Error CloseFrame(std::uint16_t code, std::string_view reason, std::chrono::milliseconds wait) override {
    auto rs = reason.substr(0, 123);
    websocket::close_reason cr;
    cr.code = code;
    cr.reason.assign(rs.data(), rs.size());
    auto done = std::make_shared<std::promise<zerr::Error>>();
    auto fut = done->get_future();
    control([this, cr](Completion cb) { ws_->async_close(cr, std::move(cb)); },
            [done](zerr::Error err) { done->set_value(std::move(err)); });
    if (wait.count() > 0 && fut.wait_for(wait) != std::future_status::ready) {
      // A peer that takes no close frame (or never answers it) does not
      // hold the caller: the connection goes without the handshake.
      CloseNow();
      return zerr::Error::Msg("websocket close: no answer within " + std::to_string(wait.count()) + " ms");
    }
    return fut.get();
  }

  void SetWriteStall(std::chrono::milliseconds limit) override {
    auto self = shared_from_this();
    asio::post(ws_->get_executor(), [this, self, limit] {
      stallLimit_ = limit;
      if (pending_ > 0) armWatch();
    });
  }

  void CloseNow() override {
    std::promise<void> done;
    auto fut = done.get_future();
    auto self = shared_from_this();
    asio::post(ws_->get_executor(), [this, self, &done] {
      teardown();
      done.set_value();
    });
    fut.wait();
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  using Completion = std::function<void(beast::error_code)>;

  // Queues a control frame on the strand: Beast takes one ping or close at
  // a time, beside the data message on its way.
  void control(std::function<void(Completion)> start, std::function<void(zerr::Error)> done) {
    auto self = shared_from_this();
    asio::post(ws_->get_executor(), [this, self, start = std::move(start), done = std::move(done)]() mutable {
      ctrlQ_.push_back({std::move(start), std::move(done)});
      nextControl();
    });
  }

  // On the strand: starts the next queued control frame unless one is on
  // its way.
  void nextControl() {
    while (!ctrlBusy_ && !ctrlQ_.empty()) {
      auto op = std::move(ctrlQ_.front());
      ctrlQ_.pop_front();
      if (closed_) {
        op.done(errOf(asio::error::not_connected));
        continue;
      }
      ctrlBusy_ = true;
      // A control frame is never collected: Beast's close keeps the write
      // side until the peer answers, so a held close frame would wait for
      // a flush that waits for it. It carries what was collected along.
      if (auto* b = batch()) b->hold(false);
      opStarted();
      auto self = shared_from_this();
      op.start([this, self, done = std::move(op.done)](beast::error_code ec) {
        opEnded();
        ctrlBusy_ = false;
        done(errOf(ec));
        nextControl();
      });
    }
  }

  // The error of an operation that ended with ec (on the strand).
  zerr::Error errOf(const beast::error_code& ec) const {
    if (!ec) return {};
    if (stalled_)
      return zerr::Error::Msg("websocket write: no progress for " + std::to_string(stallLimit_.count()) + " ms");
    return FromEc(ec);
  }

  // On the strand: closes the socket; pending operations end with an error.
  void teardown() {
    if (closed_) return;
    closed_ = true;
    watch_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws_).close();
  }

  std::int64_t acked() { return TcpBytesAcked(beast::get_lowest_layer(*ws_).socket().native_handle()); }

  // A write-side operation starts or ends (on the strand). The stall clock
  // runs from the moment something is pending; the socket's count of
  // acknowledged bytes is read at the watch's ticks only (a system call per
  // small write would cost more than the write's other work).
  void opStarted() {
    if (pending_++ == 0) {
      progressAt_ = std::chrono::steady_clock::now();
      lastAcked_ = kAckedUnread;
      armWatch();
    }
  }
  void opEnded() { --pending_; }

  // While something is pending: a byte acknowledged since the last look is
  // progress; none for the stall limit ends the connection.
  void armWatch() {
    if (watching_ || closed_ || stallLimit_.count() <= 0) return;
    watching_ = true;
    auto step = std::clamp(stallLimit_ / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    watch_.expires_after(step);
    auto self = shared_from_this();
    watch_.async_wait([this, self](beast::error_code) {
      watching_ = false;
      if (closed_ || pending_ == 0 || stallLimit_.count() <= 0) return;
      auto now = std::chrono::steady_clock::now();
      std::int64_t a = acked();
      // The first look of a pending spell starts its clock (what was
      // acknowledged before it could not be told apart from progress).
      if (a < 0 || a != lastAcked_) {
        lastAcked_ = a;
        progressAt_ = now;
      } else if (now - progressAt_ >= stallLimit_) {
        stalled_ = true;
        teardown();
        return;
      }
      armWatch();
    });
  }

  // A data message waiting for its turn: the caller's pieces (Write) or a
  // copy of them (WriteAsync). A few pieces are held in place: the
  // websocket's write copies its buffer sequence, and a vector would cost
  // two allocations per message.
  struct Out {
    boost::container::small_vector<asio::const_buffer, 4> bufs;
    std::string owned;
    bool own = false;
    bool binary = false;
    std::function<void(zerr::Error)> done;
  };

  // Queues a data message; the strand is woken only when it is not busy
  // with the queue already.
  static std::size_t Size(std::initializer_list<std::string_view> pieces) {
    std::size_t n = 0;
    for (auto p : pieces) n += p.size();
    return n;
  }

  // A copy of the pieces (n bytes, counted in the backlog already).
  void enqueueOwned(std::initializer_list<std::string_view> pieces, std::size_t n, bool binary,
                    std::function<void(zerr::Error)> done) {
    Out out;
    out.owned.reserve(n);
    for (auto p : pieces) out.owned.append(p.data(), p.size());
    out.own = true;
    out.binary = binary;
    out.done = std::move(done);
    enqueue(std::move(out));
  }

  void enqueue(Out out) {
    bool wake;
    {
      std::lock_guard lk(outMu_);
      outQ_.push_back(std::move(out));
      wake = !outActive_;
      outActive_ = true;
    }
    if (!wake) return;
    auto self = shared_from_this();
    asio::post(ws_->get_executor(), [this, self] { writeNext(); });
  }

  // The layer under TLS that collects a run of writes, or null (plain).
  auto* batch() { return batchio::Under(*ws_); }

  // On the strand: writes the next queued message, each one as soon as the
  // last has gone; with the queue empty the strand stops looking at it.
  // Under TLS the messages of one run (what the queue held meanwhile), and
  // the TLS records of a large message, go to the socket together in
  // pieces of up to a few hundred KiB, small messages in pieces of 16 KiB
  // (batchio::HoldFor); what is left goes out when the queue is empty,
  // before the strand stops looking at it. A lone small message goes
  // straight to the socket.
  void writeNext() {
    for (;;) {
      bool flush = false;
      bool more = false;
      {
        std::lock_guard lk(outMu_);
        if (outQ_.empty()) {
          if (!flushDue_) {
            outActive_ = false;
            return;
          }
          flush = true;
        } else {
          cur_ = std::move(outQ_.front());
          outQ_.pop_front();
          more = !outQ_.empty();
        }
      }
      auto self = shared_from_this();
      if (flush) {
        flushDue_ = false;
        auto* b = batch();
        if (!b) continue;  // only a batching layer has a flush due
        b->hold(false);
        opStarted();
        // The messages it carries are written only now; a failed flush
        // fails them (and every later write).
        b->async_flush([this, self](beast::error_code ec) {
          opEnded();
          settleUnsent({});
          if (ec) settleUnsent(errOf(ec));
          writeNext();
        });
        return;
      }
      if (closed_) {
        finishCurrent(errOf(asio::error::not_connected));
        continue;
      }
      opStarted();
      ws_->binary(cur_.binary);
      if (cur_.own) cur_.bufs.assign(1, asio::buffer(cur_.owned));
      if (auto* b = batch()) {
        // A lone small message goes straight to the socket.
        std::size_t bytes = 0;
        for (const auto& piece : cur_.bufs) bytes += piece.size();
        const bool hold = !ctrlBusy_ && batchio::HoldFor(bytes, more, b->collected());
        b->hold(hold);
        flushDue_ = flushDue_ || hold;
      }
      ws_->async_write(cur_.bufs, [this, self](beast::error_code ec, std::size_t) {
        opEnded();
        settleUnsent({});  // what this write carried out
        auto* b = batch();
        if (ec) {
          // What was collected before it and not sent is lost with it.
          auto err = errOf(ec);
          settleUnsent(err);
          finishCurrent(std::move(err));
        } else if (b && b->sent() < b->accepted()) {
          // Collected, not yet on the socket: done once a later write or
          // the flush at the end of the run has sent it.
          unsent_.push_back({b->accepted(), cur_.own ? cur_.owned.size() : 0, std::move(cur_.done)});
          cur_ = Out{};
        } else {
          finishCurrent({});
        }
        writeNext();
      });
      return;
    }
  }

  void finishCurrent(zerr::Error err) {
    if (cur_.own) backlog_.fetch_sub(cur_.owned.size(), std::memory_order_relaxed);
    auto done = std::move(cur_.done);
    cur_ = Out{};
    if (done) done(std::move(err));
  }

  // Messages whose bytes the batching layer has sent are done; with err,
  // every message still collected failed.
  void settleUnsent(const zerr::Error& err) {
    auto* b = batch();
    while (!unsent_.empty() && (err || (b && b->sent() >= unsent_.front().mark))) {
      auto u = std::move(unsent_.front());
      unsent_.pop_front();
      if (u.owned) backlog_.fetch_sub(u.owned, std::memory_order_relaxed);
      if (u.done) u.done(err);
    }
  }

  // On the strand: the reading of ReadEach, one message after another.
  void readNext() {
    rbuf_.consume(rbuf_.size());
    if (rbuf_.capacity() > (32u << 20)) rbuf_.shrink_to_fit();
    if (closed_) {
      endEach(FromEc(asio::error::not_connected));
      return;
    }
    auto self = shared_from_this();
    ws_->async_read(rbuf_, [this, self](beast::error_code ec, std::size_t) {
      if (ec) {
        endEach(FromEc(ec));
        return;
      }
      auto data = rbuf_.cdata();
      if (!eachMessage_(std::string_view(static_cast<const char*>(data.data()), data.size()), ws_->got_binary())) {
        endEach({});
        return;
      }
      readNext();
    });
  }

  void endEach(zerr::Error err) {
    auto end = std::move(eachEnd_);
    eachMessage_ = nullptr;
    eachEnd_ = nullptr;
    if (end) end(std::move(err));
  }

  // Reads the next message into rbuf_ (emptied first; its storage is kept
  // for the next message, so large messages cost no fresh allocation). With
  // take, each message is first offered to it on the strand; one it takes
  // is done with, and the next is read at once, without waking the caller.
  zerr::Error readLocked(std::string_view& view, bool* binary, const std::function<bool(std::string_view)>* take) {
    std::promise<beast::error_code> done;
    auto fut = done.get_future();
    auto self = shared_from_this();
    asio::post(ws_->get_executor(), [this, self, &done, take] { readOn(done, take); });
    auto ec = fut.get();
    if (ec) return FromEc(ec);
    auto data = rbuf_.cdata();
    view = std::string_view(static_cast<const char*>(data.data()), data.size());
    if (binary) *binary = ws_->got_binary();
    return {};
  }

  // On the strand: reads into rbuf_ until a message is not taken (or the
  // read fails), then wakes the reading thread.
  void readOn(std::promise<beast::error_code>& done, const std::function<bool(std::string_view)>* take) {
    rbuf_.consume(rbuf_.size());
    if (rbuf_.capacity() > (32u << 20)) rbuf_.shrink_to_fit();
    if (closed_) {
      done.set_value(asio::error::not_connected);
      return;
    }
    auto self = shared_from_this();
    ws_->async_read(rbuf_, [this, self, &done, take](beast::error_code ec, std::size_t) {
      if (!ec && take && !closed_) {
        auto data = rbuf_.cdata();
        if ((*take)(std::string_view(static_cast<const char*>(data.data()), data.size()))) {
          readOn(done, take);
          return;
        }
      }
      done.set_value(ec);
    });
  }

  std::shared_ptr<void> keep_;  // what the stream needs alive (its TLS context)
  std::unique_ptr<WS> ws_;
  std::mutex readMu_;
  beast::flat_buffer rbuf_;
  std::string remote_;

  // The data messages waiting to be written.
  std::mutex outMu_;
  std::deque<Out> outQ_;
  bool outActive_ = false;  // the strand is writing from the queue, or will look at it
  std::atomic<std::size_t> backlog_{0};
  Out cur_;  // on the strand: the message on its way

  // On the strand: ReadEach's receivers.
  std::function<bool(std::string_view, bool)> eachMessage_;
  std::function<void(zerr::Error)> eachEnd_;

  // Touched on the strand only.
  struct ControlOp {
    std::function<void(Completion)> start;
    std::function<void(zerr::Error)> done;
  };
  bool closed_ = false;
  bool flushDue_ = false;  // a run of writes left bytes in the batching layer
  // Messages written into the batching layer and not yet sent from it: the
  // layer's accepted() when each one's write ended.
  struct Unsent {
    std::uint64_t mark;
    std::size_t owned;
    std::function<void(zerr::Error)> done;
  };
  std::deque<Unsent> unsent_;
  std::deque<ControlOp> ctrlQ_;
  bool ctrlBusy_ = false;
  int pending_ = 0;  // data messages and control frames on their way
  std::chrono::milliseconds stallLimit_{0};
  bool stalled_ = false;  // torn down for want of progress
  bool watching_ = false;
  asio::steady_timer watch_{ws_->get_executor()};
  std::chrono::steady_clock::time_point progressAt_{};
  static constexpr std::int64_t kAckedUnread = -2;  // not looked at since the spell began
  std::int64_t lastAcked_ = kAckedUnread;
};

struct Url {
  bool tls = false;
  std::string host, port, target;
};

zerr::Result<Url> ParseUrl(const std::string& url) {
  Url u;
  if (url.rfind("wss://", 0) == 0 || url.rfind("https://", 0) == 0) {
    u.tls = true;
  } else if (url.rfind("ws://", 0) != 0 && url.rfind("http://", 0) != 0) {
    return zerr::Fail(zerr::Error::Msg("malformed ws or wss URL"));
  }
  auto parts = zurl::Split(url, "/");
  u.target = parts.rest.empty() ? "/" : std::string(parts.rest);
  if (!zurl::SplitHostPort(parts.authority, u.host, u.port))
    return zerr::Fail(zerr::Error::Msg("malformed ws or wss URL"));
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  if (u.host.empty()) return zerr::Fail(zerr::Error::Msg("malformed ws or wss URL"));
  return u;
}

template <class WS>
void Configure(WS& ws, const DialOptions& opts, const std::string& hostHeader) {
  ws.read_message_max(kReadMessageMax);
  auto to = websocket::stream_base::timeout::suggested(beast::role_type::client);
  to.handshake_timeout = opts.timeout;
  ws.set_option(to);
  ws.set_option(websocket::stream_base::decorator([opts, hostHeader](websocket::request_type& req) {
    for (const auto& [k, v] : opts.headers) req.set(k, v);
    if (!opts.subprotocol.empty()) req.set(beast::http::field::sec_websocket_protocol, opts.subprotocol);
  }));
  if (opts.writeBufferSize) ws.write_buffer_bytes(opts.writeBufferSize);
}

}  // namespace

std::shared_ptr<Conn> FromPlain(std::unique_ptr<PlainWs> ws, std::shared_ptr<void> keep) {
  return std::make_shared<ConnT<PlainWs>>(std::move(ws), std::move(keep));
}
std::shared_ptr<Conn> FromTls(std::unique_ptr<TlsWs> ws, std::shared_ptr<void> keep) {
  return std::make_shared<ConnT<TlsWs>>(std::move(ws), std::move(keep));
}

namespace {

template <class WS>
asio::awaitable<beast::error_code> Handshake(WS& ws, const Url& u, const DialOptions& opts) {
  std::string hostHeader = u.host + ":" + u.port;
  auto failed = co_await OpenClient<std::is_same_v<WS, TlsWs>>(
      ws, u.host, u.port, opts.timeout, [&](WS& w) { Configure(w, opts, hostHeader); }, hostHeader, u.target);
  co_return failed ? failed->ec : beast::error_code();
}

}  // namespace

zerr::Result<std::shared_ptr<Conn>> Dial(asio::io_context& ioc, const std::string& url, const DialOptions& opts) {
  auto u = ParseUrl(url);
  if (!u) return zerr::Fail(u.error());
  auto strand = asio::make_strand(ioc);
  if (!u->tls) {
    auto ws = std::make_unique<PlainWs>(strand);
    auto ec = asio::co_spawn(strand, Handshake(*ws, *u, opts), asio::use_future).get();
    if (ec) return zerr::Fail(zerr::Error::Msg("websocket dial " + url + ": " + ec.message()));
    auto c = FromPlain(std::move(ws));
    c->SetWriteStall(opts.writeStall);
    return c;
  }
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  beast::error_code ec;
  ctx->set_verify_mode(asio::ssl::verify_peer);
  if (!opts.caFile.empty()) ctx->load_verify_file(opts.caFile, ec);
  else ctx->set_default_verify_paths(ec);
  if (ec) return zerr::Fail(zerr::Error::Msg("loading trusted roots: " + ec.message()));
  ctx->set_verify_callback(asio::ssl::host_name_verification(u->host));
  // AES-128-GCM first: as safe for this use and cheaper per byte than
  // AES-256, which matters for bulk file data.
  ::SSL_CTX_set_ciphersuites(ctx->native_handle(),
                             "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  auto ws = std::make_unique<TlsWs>(strand, *ctx);
  ec = asio::co_spawn(strand, Handshake(*ws, *u, opts), asio::use_future).get();
  if (ec) return zerr::Fail(zerr::Error::Msg("websocket dial " + url + ": " + ec.message()));
  // A connection this side dialed reads the socket in large pieces (a
  // server's connections keep no such buffer for peers it has not vetted).
  batchio::Under(*ws)->read_buffering(true);
  static_assert(HasTls<TlsWs>());
  KeepTlsBuffers(*ws);
  auto c = FromTls(std::move(ws), ctx);
  c->SetWriteStall(opts.writeStall);
  return c;
}

}  // namespace wetsock
