#include "pkg/httpx/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "pkg/httpx/websocket.h"
#include "pkg/util/iospin/iospin.h"
#include "pkg/util/zlog/log.h"
#include "pkg/util/zstr/zstr.h"
#include "pkg/util/zurl/zurl.h"

namespace httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// Threads for handlers: at most `max` running short requests, each on a
// thread of its own, threads reused when idle. A job that turns long-lived
// (an upgraded websocket, a streamed answer) calls Release from its thread
// and no longer counts; its thread rejoins the pool when the job returns.
class Workers {
 public:
  using Starter = std::function<zerr::Error(zthread::Thread&, std::function<void()>)>;

  void Configure(int max, Starter start, std::chrono::milliseconds idleEnd) {
    max_ = std::max(max, 1);
    start_ = std::move(start);
    idleEnd_ = idleEnd;
  }
  // Queues fn for a worker. False, with fn not queued, when `max` jobs are
  // counted already, the pool is stopping, or a needed thread cannot be
  // started: fn is then never run and holds nothing of the caller.
  bool Submit(std::function<void()> fn) {
    std::vector<zthread::Thread> ended;  // joined on the way out, after the lock
    std::lock_guard lk(mu_);
    ended.swap(ended_);
    if (stopping_ || counted_ >= max_) return false;
    if (idle_ <= q_.size()) {
      zthread::Thread t;
      auto err = start_ ? start_(t, [this] { loop(); }) : t.Start([this] { loop(); });
      if (err) return false;
      threads_.push_back(std::move(t));
    }
    q_.push_back(std::move(fn));
    ++counted_;
    cv_.notify_one();
    return true;
  }
  // Called by a job on its worker thread: it stops counting against max.
  void Release() {
    if (tlPool_ != this || !tlCounted_) return;
    tlCounted_ = false;
    std::lock_guard lk(mu_);
    --counted_;
  }
  void Stop() {
    std::vector<zthread::Thread> ts;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      cv_.notify_all();
      ts.swap(threads_);
      for (auto& t : ended_) ts.push_back(std::move(t));
      ended_.clear();
    }
    ts.clear();  // joins them
  }

 private:
  void loop() {
    tlPool_ = this;
    std::unique_lock lk(mu_);
    for (;;) {
      bool timedOut = false;
      while (q_.empty() && !stopping_ && !timedOut) {
        ++idle_;
        if (idleEnd_.count() > 0) timedOut = cv_.wait_for(lk, idleEnd_) == std::cv_status::timeout;
        else cv_.wait(lk);
        --idle_;
      }
      if (q_.empty() && timedOut && !stopping_) {
        // Idle for long enough: the thread ends; the next Submit (or
        // Stop) joins it.
        auto self = std::find_if(threads_.begin(), threads_.end(),
                                 [](const zthread::Thread& t) { return t.Id() == std::this_thread::get_id(); });
        if (self != threads_.end()) {
          ended_.push_back(std::move(*self));
          threads_.erase(self);
          return;
        }
      }
      if (q_.empty() && stopping_) return;
      if (q_.empty()) continue;
      auto fn = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      tlCounted_ = true;
      fn();
      fn = nullptr;
      lk.lock();
      if (tlCounted_) --counted_;
      tlCounted_ = false;
    }
  }
  static thread_local Workers* tlPool_;
  static thread_local bool tlCounted_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::vector<zthread::Thread> threads_;
  std::vector<zthread::Thread> ended_;  // threads that ended when idle, to join
  std::chrono::milliseconds idleEnd_{0};
  Starter start_;
  int max_ = 256;
  int counted_ = 0;  // jobs queued or running that count against max_
  std::size_t idle_ = 0;
  bool stopping_ = false;
};
thread_local Workers* Workers::tlPool_ = nullptr;
thread_local bool Workers::tlCounted_ = false;

std::string errText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : zstr::Bytes(n))
    if (c <= ' ' || c >= 127 || c == ':') return false;
  return true;
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

}  // namespace

bool TokenListHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t c = list.find(',');
    std::string_view t = list.substr(0, c);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (EqualFold(t, token)) return true;
    if (c == std::string_view::npos) break;
    list.remove_prefix(c + 1);
  }
  return false;
}

std::string DetectContentType(std::string_view data) {
  std::string_view d = data.substr(0, 512);
  size_t i = 0;
  while (i < d.size() && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r' || d[i] == '\n' || d[i] == '\f')) ++i;
  std::string_view t = d.substr(i);
  auto startsFold = [&](std::string_view p) { return t.size() >= p.size() && EqualFold(t.substr(0, p.size()), p); };
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                               "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    if (startsFold(tag) && t.size() > tag.size() && (t[tag.size()] == ' ' || t[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (t.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (d.substr(0, 4) == "%PDF") return "application/pdf";
  if (d.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  if (d.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a") return "image/gif";
  if (d.substr(0, 2) == "\x1F\x8B") return "application/x-gzip";
  if (d.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return "application/zip";
  for (unsigned char c : zstr::Bytes(d))
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// ---- connection side ------------------------------------------------------------

namespace detail {

// What the worker side needs of a connection; implemented per stream type.
struct ConnBase {
  virtual ~ConnBase() = default;
  // Writes the bytes on the connection's strand and waits.
  virtual zerr::Error WriteBlocking(std::string data) = 0;
  // Hands the stream over as an accepted websocket (on the strand; waits).
  virtual zerr::Result<WebSocket> AcceptWebSocket(const UpgradeOptions& o, const std::string& proto) = 0;
  // Reads the body left unread for the handler (on the strand; waits).
  // 0 and the body, or the status to answer (413, 400), or -1 when the
  // connection failed and no answer can go out.
  virtual int ReadBodyBlocking(std::string& body) = 0;
  // The request in progress became long-lived (a streamed answer): neither
  // its connection nor its worker count against the server's caps.
  virtual void LongLived() = 0;
  virtual void CloseAsync() = 0;
};

struct Exchange {
  std::weak_ptr<ConnBase> conn;
  bhttp::request<bhttp::string_body> msg;  // the request as Beast read it (for the upgrade)
  bool hijacked = false;                    // the stream belongs to a route now
  bool bodyPending = false;                 // the body waits for ReadBody
  bool bodyFailed = false;                  // ReadBody could not read it
};

}  // namespace detail

namespace {

// The response writer of one request on a live connection.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(detail::ConnBase* c, std::shared_ptr<detail::Exchange> x, bool head, int minor, bool keepAlive)
      : conn_(c), x_(std::move(x)), head_(head), minor_(minor), keepAlive_(keepAlive) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }
  zerr::Error Write(std::string_view data) override {
    if (hijacked_) return zerr::Error::Msg("http: response on a hijacked connection");
    if (err_) return err_;
    if (status_ == 0) WriteHeader(200);
    if (!bodyAllowed(status_)) return zerr::Error::Msg("http: request method or response status code does not allow body");
    pending_.append(data);
    if (pending_.size() >= kBuffer) return send(false);
    return {};
  }
  zerr::Error Flush() override {
    if (hijacked_) return {};
    if (err_) return err_;
    if (status_ == 0) WriteHeader(200);
    // A handler that flushes before its end streams: it may run as long as
    // it has something to say, outside the caps of short requests.
    if (!streaming_) {
      streaming_ = true;
      conn_->LongLived();
    }
    return send(false);
  }
  int Status() const override { return status_; }
  bool HeaderSent() const override { return committed_ || hijacked_; }

  // After the handler: sends what is left and ends the body.
  void Finish() {
    if (hijacked_ || err_) return;
    if (status_ == 0) WriteHeader(200);
    (void)send(true);  // a failure is kept in err_, which ends the connection
    // A body that fell short of its declared length cannot be followed by
    // another answer on this connection: the peer would read that answer
    // as the rest of this body.
    if (!head_ && streamLen_ && streamed_ < *streamLen_) keepAlive_ = false;
  }
  bool keepAlive() const { return keepAlive_ && !err_ && !hijacked_; }
  void markHijacked() { hijacked_ = true; }
  // The connection failed under the handler: nothing more is sent.
  void fail(zerr::Error e) {
    if (!err_) err_ = std::move(e);
  }

 private:
  static constexpr size_t kBuffer = 32 * 1024;

  std::string headerBlock(std::optional<size_t> contentLength) {
    std::string h = "HTTP/1.1 " + std::to_string(status_) + " ";
    h.append(StatusText(status_));
    h += "\r\n";
    bool hasDate = false;
    for (const auto& [k, v] : header_.All()) {
      if (!validHeaderName(k)) continue;
      if (EqualFold(k, "Connection") || EqualFold(k, "Transfer-Encoding")) continue;
      if (EqualFold(k, "Content-Length") && (contentLength || !bodyAllowed(status_))) continue;
      if (EqualFold(k, "Date")) hasDate = true;
      h += k + ": " + v + "\r\n";
    }
    if (contentLength) h += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
    if (chunked_) h += "Transfer-Encoding: chunked\r\n";
    if (!hasDate) h += "Date: " + HttpDate(std::time(nullptr)) + "\r\n";
    if (!keepAlive_) h += "Connection: close\r\n";
    h += "\r\n";
    return h;
  }

  zerr::Error send(bool last) {
    std::string out;
    zerr::Error tooLong;
    if (!committed_) {
      committed_ = true;
      if (TokenListHas(header_.Get("Connection"), "close")) keepAlive_ = false;
      // An answer before the body was read (a refusal by the route's
      // checks) ends the connection: what follows is that body.
      if (x_ && x_->bodyPending) keepAlive_ = false;
      if (bodyAllowed(status_) && !header_.Has("Content-Type") && !pending_.empty())
        header_.Set("Content-Type", DetectContentType(pending_));
      auto declared = header_.Lookup("Content-Length");
      if (!bodyAllowed(status_)) {
        out = headerBlock(std::nullopt);
        pending_.clear();
      } else if (last) {
        // The whole body is known: one answer with its length.
        size_t len = pending_.size();
        if (head_ && declared && pending_.empty()) len = std::strtoull(declared->c_str(), nullptr, 10);
        out = headerBlock(len);
      } else if (declared) {
        raw_ = true;  // the handler streams a body of a known length
        streamLen_ = std::strtoull(declared->c_str(), nullptr, 10);
        out = headerBlock(*streamLen_);
      } else if (minor_ >= 1) {
        chunked_ = true;
        out = headerBlock(std::nullopt);
      } else {
        keepAlive_ = false;  // HTTP/1.0 without a length: the body ends with the connection
        raw_ = true;
        out = headerBlock(std::nullopt);
      }
    }
    if (!head_ && !pending_.empty()) {
      if (chunked_) {
        char sz[32];
        std::snprintf(sz, sizeof sz, "%zx\r\n", pending_.size());
        out += sz;
        out += pending_;
        out += "\r\n";
      } else {
        if (streamLen_ && pending_.size() > *streamLen_ - streamed_) {
          // Never more than declared: the excess would be read as the
          // start of the next answer.
          pending_.resize(*streamLen_ - streamed_);
          tooLong = zerr::Error::Msg("http: wrote more than the declared Content-Length");
        }
        streamed_ += pending_.size();
        out += pending_;
      }
    }
    pending_.clear();
    if (last && chunked_ && !head_) out += "0\r\n\r\n";
    if (!out.empty()) err_ = conn_->WriteBlocking(std::move(out));
    // Bytes beyond the declared length were dropped: a failed write, which
    // also ends the connection.
    if (tooLong && !err_) err_ = tooLong;
    return err_;
  }

  detail::ConnBase* conn_;
  std::shared_ptr<detail::Exchange> x_;
  bool head_;
  int minor_;
  bool keepAlive_;
  Headers header_;
  int status_ = 0;
  bool committed_ = false, chunked_ = false, raw_ = false, hijacked_ = false, streaming_ = false;
  std::optional<size_t> streamLen_;  // the declared length of a streamed body
  size_t streamed_ = 0;              // body bytes of it sent so far
  std::string pending_;
  zerr::Error err_;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions opts;
  // The network side: one io_context per thread, each connection on one
  // of them (round robin) for its whole life. A connection's completions
  // then run on the thread that polled them, instead of being handed to
  // another thread of a shared pool for every TLS record.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::atomic<std::size_t> nextIoc{0};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<ssl::context> tls;
  std::vector<zthread::Thread> ioThreads;
  Workers workers;
  std::mutex mu;
  std::mutex lifeMu;  // orders Start against Stop
  std::unordered_map<detail::ConnBase*, std::weak_ptr<detail::ConnBase>> conns;
  std::promise<zerr::Error> served;
  std::atomic<bool> started{false}, stopped{false}, servedSet{false};
  std::uint16_t port = 0;
  // Connections counted against opts.maxConns (not upgraded, not streaming).
  std::atomic<int> shortConns{0};
  // Bytes of request bodies being read or held for a handler (opts.maxBodyMemory).
  std::atomic<std::size_t> bodyBytes{0};
  // The body rules of a request: its limit and whether it waits for ReadBody.
  std::function<std::pair<std::size_t, bool>(const Request&)> bodyRules;

  void makeContexts() {
    int n = opts.ioThreads;
    if (n <= 0) n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    // Concurrency hint 1: each is run by exactly one thread (other threads
    // still post to it).
    for (int i = 0; i < n; ++i) iocs.push_back(std::make_unique<asio::io_context>(1));
  }
  asio::io_context& nextContext() { return *iocs[nextIoc.fetch_add(1, std::memory_order_relaxed) % iocs.size()]; }

  void finishServe(zerr::Error e) {
    if (!servedSet.exchange(true)) served.set_value(std::move(e));
  }
  asio::awaitable<void> acceptLoop();
  template <class Stream>
  void startConn(tcp::socket sock);
};

namespace {

bool quietError(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == ssl::error::stream_truncated ||
         ec == asio::error::bad_descriptor || ec == beast::error::timeout;
}

// Trims blanks around a list element.
std::string_view trimOws(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

// How the request's body is delimited (RFC 9112 section 6.1 to 6.3): a
// status to refuse it with (400, 501) and why, or 0. A request whose length
// two parties could read differently never reaches a handler.
std::pair<int, const char*> framingFault(const bhttp::request_parser<bhttp::string_body>::value_type& h) {
  std::vector<std::string_view> codings;
  std::optional<std::string_view> length;
  bool haveTe = false, badLength = false;
  int hosts = 0;
  for (const auto& f : h) {
    std::string_view name = f.name_string();
    std::string_view v = f.value();
    if (EqualFold(name, "Transfer-Encoding")) {
      haveTe = true;
      while (true) {
        size_t c = v.find(',');
        std::string_view t = trimOws(v.substr(0, c));
        t = trimOws(t.substr(0, t.find(';')));
        if (!t.empty()) codings.push_back(t);
        if (c == std::string_view::npos) break;
        v.remove_prefix(c + 1);
      }
    } else if (EqualFold(name, "Content-Length")) {
      while (true) {
        size_t c = v.find(',');
        std::string_view t = trimOws(v.substr(0, c));
        if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) badLength = true;
        else if (length && *length != t) badLength = true;
        else length = t;
        if (c == std::string_view::npos) break;
        v.remove_prefix(c + 1);
      }
    } else if (EqualFold(name, "Host")) {
      ++hosts;
    }
  }
  if (h.version() >= 11 && hosts != 1) return {400, "missing or repeated Host header"};
  if (badLength) return {400, "invalid or conflicting Content-Length"};
  if (!haveTe) return {0, nullptr};
  if (h.version() < 11) return {400, "Transfer-Encoding before version 1.1"};
  if (length) return {400, "both Transfer-Encoding and Content-Length"};
  if (codings.empty() || !EqualFold(codings.back(), "chunked")) return {400, "chunked is not the final transfer coding"};
  for (size_t i = 0; i + 1 < codings.size(); ++i)
    if (EqualFold(codings[i], "chunked")) return {400, "chunked applied more than once"};
  if (codings.size() > 1) return {501, "unsupported transfer coding"};
  return {0, nullptr};
}

template <class Stream>
class Conn : public detail::ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(std::shared_ptr<Server::Impl> srv, Stream s, std::string remote)
      : srv_(std::move(srv)), stream_(std::move(s)), remote_(std::move(remote)) {}
  ~Conn() override { uncount(); }

  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  auto& lowest() {
    if constexpr (kTls) return beast::get_lowest_layer(*stream_);
    else return *stream_;
  }

  // Counts this connection against maxConns; false when it is over the cap.
  bool count() {
    int n = srv_->shortConns.fetch_add(1) + 1;
    counted_ = true;
    return n <= srv_->opts.maxConns;
  }

  asio::awaitable<void> Run(bool overCap) {
    auto self = this->shared_from_this();
    const auto& opts = srv_->opts;
    startWatch();
    if (overCap) {
      // Refused before anything of the client is read. Plain TCP gets a
      // short answer; a TLS client would need a handshake for one.
      // Every way out passes the end below: the watchdog holds this
      // connection, and with it its place under the cap, until told to end.
      if constexpr (kTls) {
        tlsUp_ = false;
      } else {
        unreadInput_ = true;
        co_await reject(503, "http: too many open connections");
      }
    } else {
      bool handshook = true;
      if constexpr (kTls) {
        arm(opts.tlsHandshakeTimeout);
        auto [ec] = co_await stream_->async_handshake(ssl::stream_base::server, tuple_awaitable);
        disarm();
        if (ec) {
          handshook = false;
          if (ec != asio::error::operation_aborted && ec != asio::error::eof)
            zlog::Printf("http: TLS handshake error from {}: {}", remote_, errText(ec));
        }
      }
      if (handshook) co_await serveRequests();
      else tlsUp_ = false;
    }
    endWatch();
    // No longer a connection the cap needs to know of (a peer that sees
    // the close may connect again at once).
    uncount();
    if (stream_) {
      error_code ec;
      if constexpr (kTls) {
        if (tlsUp_) {
          lowest().expires_after(std::chrono::seconds(5));
          co_await stream_->async_shutdown(tuple_awaitable);
        }
      } else if (unreadInput_) {
        // The client may still be sending what was not read (a refused
        // body, a request behind a bad one). Closing with it unread would
        // reset the connection and could destroy the answer on its way;
        // so stop sending, take in a bounded amount, then close.
        lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
        lowest().expires_after(std::chrono::seconds(2));
        std::size_t drained = 0;
        char sink[16384];
        while (drained < (4u << 20)) {
          auto [rec, n] = co_await lowest().async_read_some(asio::buffer(sink), tuple_awaitable);
          if (rec) break;
          drained += n;
        }
      }
      lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
      lowest().socket().close(ec);
    }
  }

  zerr::Error WriteBlocking(std::string data) override {
    auto p = std::make_shared<std::promise<error_code>>();
    auto f = p->get_future();
    auto self = this->shared_from_this();
    asio::co_spawn(
        strand(),
        [self, p, data = std::move(data)]() -> asio::awaitable<void> {
          if (!self->stream_) {
            p->set_value(asio::error::not_connected);
            co_return;
          }
          p->set_value(co_await self->writeAll(data));
        },
        asio::detached);
    try {
      error_code ec = f.get();
      if (ec == beast::error::timeout) return zerr::Error::Msg("write tcp " + remote_ + ": i/o timeout");
      if (ec) return zerr::Error::Msg("write tcp " + remote_ + ": " + errText(ec));
      return {};
    } catch (const std::exception&) {
      return zerr::Error::Msg("http: server stopped");
    }
  }

  int ReadBodyBlocking(std::string& body) override {
    auto p = std::make_shared<std::promise<int>>();
    auto f = p->get_future();
    auto self = this->shared_from_this();
    asio::co_spawn(
        strand(),
        [self, p, &body]() -> asio::awaitable<void> {
          if (!self->stream_ || !self->parser_) {
            p->set_value(-1);
            co_return;
          }
          int st = co_await self->readBody();
          if (st == 0) body = std::move(self->parser_->get().body());
          p->set_value(st);
        },
        asio::detached);
    try {
      return f.get();
    } catch (const std::exception&) {
      return -1;
    }
  }

  void LongLived() override {
    srv_->workers.Release();
    uncount();
  }

  zerr::Result<WebSocket> AcceptWebSocket(const UpgradeOptions& o, const std::string& proto) override {
    using WS = std::conditional_t<kTls, TlsWebSocket, PlainWebSocket>;
    auto p = std::make_shared<std::promise<zerr::Result<WebSocket>>>();
    auto f = p->get_future();
    auto self = this->shared_from_this();
    asio::co_spawn(
        strand(),
        [self, p, &o, &proto]() -> asio::awaitable<void> {
          if (!self->stream_) {
            p->set_value(zerr::Fail(zerr::Error::Msg("websocket: connection closed")));
            co_return;
          }
          // The websocket keeps the deadlines its owner gives it, none of
          // the HTTP side's.
          self->endWatch();
          auto ws = std::make_unique<WS>(std::move(*self->stream_));
          self->stream_.reset();
          self->x_->hijacked = true;
          ws->read_message_max(o.readMessageMax ? o.readMessageMax : std::numeric_limits<std::uint64_t>::max());
          if (o.writeBufferBytes) ws->write_buffer_bytes(o.writeBufferBytes);
          beast::websocket::permessage_deflate pmd;
          pmd.server_enable = o.compress;
          ws->set_option(pmd);
          Headers extra = o.header;
          std::string chosen = proto;
          ws->set_option(beast::websocket::stream_base::decorator([extra, chosen](beast::websocket::response_type& res) {
            for (const auto& [k, v] : extra.All()) res.set(k, v);
            if (!chosen.empty()) res.set(bhttp::field::sec_websocket_protocol, chosen);
          }));
          auto [ec] = co_await ws->async_accept(self->x_->msg, tuple_awaitable);
          if (ec) {
            p->set_value(zerr::Fail(zerr::Error::Msg("websocket: " + errText(ec))));
            co_return;
          }
          p->set_value(WebSocket(std::move(ws)));
        },
        asio::detached);
    // The stream is the route's now: it lives outside the caps of short
    // requests, whatever the handshake's outcome.
    LongLived();
    try {
      return f.get();
    } catch (const std::exception&) {
      return zerr::Fail(zerr::Error::Msg("http: server stopped"));
    }
  }

  void CloseAsync() override {
    auto self = this->shared_from_this();
    asio::post(strand(), [self] {
      if (!self->stream_) return;
      error_code ec;
      self->lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
      self->lowest().socket().close(ec);
    });
  }

  asio::any_io_executor strand() { return executor_; }
  void setExecutor(asio::any_io_executor e) { executor_ = std::move(e); }

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;

  void uncount() {
    if (counted_.exchange(false)) srv_->shortConns.fetch_sub(1);
  }

  // Time-outs: each network step sets the time by which it must be done
  // (a plain store), and one watchdog per connection, waking at a coarse
  // tick, closes the socket when that time has passed. Cheaper than a
  // timer armed and cancelled around every read and write. All of it runs
  // on the connection's strand.
  using Clock = std::chrono::steady_clock;
  void arm(std::chrono::milliseconds d) { deadline_ = d.count() > 0 ? Clock::now() + d : Clock::time_point::max(); }
  void disarm() { deadline_ = Clock::time_point::max(); }
  void startWatch() {
    const auto& o = srv_->opts;
    std::chrono::milliseconds least{0};
    for (auto d : {o.tlsHandshakeTimeout, o.headerTimeout, o.idleTimeout, o.bodyTimeout, o.writeTimeout})
      if (d.count() > 0 && (least.count() == 0 || d < least)) least = d;
    if (least.count() == 0) return;
    auto tick = std::clamp(least / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    watch_.emplace(executor_);
    asio::co_spawn(executor_, watch(this->shared_from_this(), tick), asio::detached);
  }
  void endWatch() {
    watchEnd_ = true;
    if (watch_) watch_->cancel();
  }
  static asio::awaitable<void> watch(std::shared_ptr<Conn> self, std::chrono::milliseconds tick) {
    while (!self->watchEnd_) {
      self->watch_->expires_after(tick);
      co_await self->watch_->async_wait(tuple_awaitable);
      if (self->watchEnd_ || !self->stream_) co_return;
      if (Clock::now() >= self->deadline_) {
        self->timedOut_ = true;
        error_code ec;
        self->lowest().socket().close(ec);
        co_return;
      }
    }
  }

  // Writes all of data; each write must make progress within the write
  // time-out.
  asio::awaitable<error_code> writeAll(std::string_view data) {
    const auto d = srv_->opts.writeTimeout;
    while (!data.empty()) {
      arm(d);
      auto [ec, n] = co_await stream_->async_write_some(asio::buffer(data), tuple_awaitable);
      if (ec) co_return timedOut_ ? error_code(beast::error::timeout) : ec;
      data.remove_prefix(n);
    }
    disarm();
    co_return error_code{};
  }

  // Answers a request that never reaches a handler and ends the connection.
  asio::awaitable<void> reject(int status, std::string_view text) {
    std::string body = text.empty() ? std::to_string(status) + " " + std::string(StatusText(status)) : std::string(text);
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await writeAll(out);
  }

  // The body of the current request: "100 Continue" when asked for, then
  // reads that each make progress within the body time-out. 0 when read,
  // else the status to answer (413, 400) or -1 (the connection failed).
  asio::awaitable<int> readBody() {
    auto& parser = *parser_;
    if (!parser.is_done() && expectContinue_) {
      expectContinue_ = false;
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      if (co_await writeAll(cont)) co_return -1;
    }
    parser.body_limit(bodyLimit_);
    const auto& o = srv_->opts;
    const auto start = Clock::now();
    std::uint64_t got = 0;
    while (!parser.is_done()) {
      arm(o.bodyTimeout);
      if (o.bodyMinRate > 0) {
        // The whole body's bound so far: the grace, and a second per
        // bodyMinRate bytes that came.
        auto whole = start + o.bodyGrace + std::chrono::milliseconds(got * 1000 / o.bodyMinRate);
        if (whole < deadline_) deadline_ = whole;
      }
      auto [ec, n] = co_await bhttp::async_read_some(*stream_, buf_, parser, tuple_awaitable);
      got += n;
      if (ec) {
        disarm();
        if (ec == bhttp::error::body_limit) co_return 413;
        if (quietError(ec)) co_return -1;
        co_return 400;
      }
    }
    disarm();
    co_return 0;
  }

  // Waits for the first byte of the next request on a kept-alive
  // connection, within the idle time-out.
  asio::awaitable<bool> awaitNext() {
    if (buf_.size() > 0) co_return true;
    arm(srv_->opts.idleTimeout);
    auto [ec, n] = co_await stream_->async_read_some(buf_.prepare(4096), tuple_awaitable);
    disarm();
    if (ec) co_return false;
    buf_.commit(n);
    co_return true;
  }

  asio::awaitable<void> serveRequests() {
    auto& opts = srv_->opts;
    for (bool first = true;; first = false) {
      if (!first && !co_await awaitNext()) co_return;
      parser_.emplace();
      auto& parser = *parser_;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.maxHeader, UINT32_MAX)));
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      arm(opts.headerTimeout);
      auto [ec, n] = co_await bhttp::async_read_header(*stream_, buf_, parser, tuple_awaitable);
      disarm();
      if (ec) {
        unreadInput_ = true;
        if (ec == bhttp::error::header_limit) co_await reject(431, "");
        else if (!quietError(ec)) co_await reject(400, "");
        co_return;
      }
      auto& h = parser.get();
      if (auto [status, why] = framingFault(h); status) {
        unreadInput_ = true;
        co_await reject(status, std::string(std::to_string(status)) + " " + std::string(StatusText(status)) + ": " + why);
        co_return;
      }
      Request req;
      req.method = std::string(h.method_string());
      req.target = std::string(h.target());
      req.versionMajor = static_cast<int>(h.version() / 10);
      req.versionMinor = static_cast<int>(h.version() % 10);
      req.remoteAddr = remote_;
      req.tls = kTls;
      for (const auto& f : h) req.header.Add(f.name_string(), f.value());
      req.host = req.header.Get("Host");
      std::string_view t = req.target;
      if (t.starts_with("http://") || t.starts_with("https://")) {
        auto parts = zurl::Split(t, "/?");
        if (req.host.empty()) req.host = std::string(parts.authority);
        t = parts.rest.empty() ? std::string_view("/") : parts.rest;
      }
      if (t == "*" && req.method == "OPTIONS") {
        req.path = req.rawPath = "*";
      } else {
        if (t.empty() || (t[0] != '/' && t[0] != '?')) {
          unreadInput_ = true;
          co_await reject(400, "400 Bad Request: malformed request target");
          co_return;
        }
        size_t q = t.find('?');
        req.rawPath = std::string(t.substr(0, q));
        if (req.rawPath.empty()) req.rawPath = "/";
        if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
        auto p = Unescape(req.rawPath, false);
        if (!p) {
          unreadInput_ = true;
          co_await reject(400, "400 Bad Request: invalid URL escape");
          co_return;
        }
        req.path = std::move(*p);
      }
      auto [limit, defer] = srv_->bodyRules(req);
      if (auto cl = parser.content_length(); cl && *cl > limit) {
        unreadInput_ = true;
        co_await reject(413, "http: request body too large");
        co_return;
      }
      bodyLimit_ = limit;
      expectContinue_ = TokenListHas(req.header.Get("Expect"), "100-continue") && req.versionMinor >= 1;
      defer = defer && !parser.is_done();
      // The memory of the body about to be read: its length, or the
      // route's limit for a chunked one; beyond the server's budget the
      // request is answered 503 before a byte of it is read.
      // The charge is given back once the handler is done, before its
      // answer goes out: a client that has read the answer finds the
      // budget free again.
      struct BodyCharge {
        std::atomic<std::atomic<std::size_t>*> total{nullptr};
        std::size_t n = 0;
        void Release() {
          if (auto* t = total.exchange(nullptr)) t->fetch_sub(n);
        }
        ~BodyCharge() { Release(); }
      };
      auto charge = std::make_shared<BodyCharge>();
      if (!defer && !parser.is_done() && opts.maxBodyMemory > 0) {
        std::size_t want = parser.content_length() ? static_cast<std::size_t>(*parser.content_length()) : limit;
        std::size_t had = srv_->bodyBytes.fetch_add(want);
        charge->n = want;
        charge->total = &srv_->bodyBytes;
        if (had + want > opts.maxBodyMemory && had > 0) {
          unreadInput_ = true;
          co_await reject(503, "http: server busy");
          co_return;
        }
      }
      if (!defer && !parser.is_done()) {
        int st = co_await readBody();
        if (st != 0) {
          unreadInput_ = true;
          if (st == 413) co_await reject(413, "http: request body too large");
          else if (st > 0) co_await reject(st, "");
          co_return;
        }
      }
      bool keepAlive = parser.get().keep_alive() && req.versionMinor >= 1;
      x_ = std::make_shared<detail::Exchange>();
      x_->conn = std::static_pointer_cast<detail::ConnBase>(this->shared_from_this());
      if (defer) {
        x_->msg.base() = parser.get().base();  // the header; the body stays with the parser
        x_->bodyPending = true;
      } else {
        x_->msg = parser.release();
        req.body = std::move(x_->msg.body());
        x_->msg.body().clear();
        parser_.reset();
      }
      req.exchange = x_;
      bool head = req.method == "HEAD";

      // The handler runs on a worker thread; this coroutine waits for it
      // without touching the stream, which the writer uses meanwhile.
      asio::steady_timer done(executor_, asio::steady_timer::time_point::max());
      auto self = this->shared_from_this();
      auto job = std::make_shared<std::pair<Request, std::unique_ptr<ConnWriter>>>(
          std::move(req), std::make_unique<ConnWriter>(this, x_, head, h.version() % 10, keepAlive));
      // The job holds the timer and flags through a shared state, never
      // this frame: a job that is never run (a full pool) leaves nothing
      // behind that points here.
      auto sync = std::make_shared<JobSync>();
      bool queued = srv_->workers.Submit([self, job, sync, charge] {
        auto& [r, w] = *job;
        try {
          self->srv_->handler(*w, r);
        } catch (const std::exception& e) {
          zlog::Printf("http: panic serving {}: {}", r.remoteAddr, e.what());
          if (!w->HeaderSent()) Error(*w, "Internal Server Error", 500);
        } catch (...) {
          zlog::Printf("http: panic serving {}", r.remoteAddr);
          if (!w->HeaderSent()) Error(*w, "Internal Server Error", 500);
        }
        if (r.exchange && r.exchange->hijacked) w->markHijacked();
        // The handler is done: its place in the pool is free before the
        // rest of the answer goes out (within the write time-out).
        self->srv_->workers.Release();
        charge->Release();
        w->Finish();
        bool k = w->keepAlive();
        // Drop the request (and its exchange) before the connection goes on.
        job->first = Request();
        asio::post(self->executor_, [sync, k] {
          sync->keep = k;
          sync->finished = true;
          if (sync->done) sync->done->cancel();
        });
      });
      if (!queued) {
        x_.reset();
        parser_.reset();
        if (defer) {
          unreadInput_ = true;
          co_await reject(503, "http: server busy");
          co_return;
        }
        static const std::string busy =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 17\r\n"
            "Retry-After: 1\r\n\r\nhttp: server busy";
        if (co_await writeAll(busy)) co_return;
        if (!keepAlive) co_return;
        continue;
      }
      sync->done = &done;
      while (!sync->finished) co_await done.async_wait(tuple_awaitable);
      sync->done = nullptr;
      bool keep = sync->keep;
      bool hijacked = x_->hijacked;
      bool bodyUnread = x_->bodyPending || x_->bodyFailed;
      x_.reset();
      parser_.reset();
      if (hijacked) co_return;
      if (bodyUnread) {
        // Refused before its body was read: the rest of the stream is that
        // body, not a next request.
        unreadInput_ = true;
        co_return;
      }
      if (!keep) co_return;
    }
  }

  struct JobSync {
    asio::steady_timer* done = nullptr;  // set while the connection waits
    bool finished = false, keep = false;
  };

  std::shared_ptr<Server::Impl> srv_;
  std::optional<Stream> stream_;
  std::string remote_;
  beast::flat_buffer buf_;
  std::shared_ptr<detail::Exchange> x_;
  asio::any_io_executor executor_;
  std::optional<Parser> parser_;  // the request being served
  std::size_t bodyLimit_ = 0;
  bool expectContinue_ = false;
  bool unreadInput_ = false;  // the client may still be sending
  bool tlsUp_ = true;         // no TLS session to shut down when false (over the cap, failed handshake)
  std::atomic<bool> counted_{false};
  Clock::time_point deadline_ = Clock::time_point::max();
  std::optional<asio::steady_timer> watch_;
  bool watchEnd_ = false, timedOut_ = false;
};

}  // namespace

template <class Stream>
void Server::Impl::startConn(tcp::socket sock) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  std::string remote = ec ? "unknown" : (ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string()) +
                                          ":" + std::to_string(ep.port());
  auto exec = sock.get_executor();
  std::shared_ptr<Conn<Stream>> c;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    c = std::make_shared<Conn<Stream>>(shared_from_this(), beast::tcp_stream(std::move(sock)), remote);
  } else {
    c = std::make_shared<Conn<Stream>>(shared_from_this(), Stream(beast::tcp_stream(std::move(sock)), *tls), remote);
  }
  c->setExecutor(exec);
  {
    std::lock_guard lk(mu);
    if (stopped) return;
    conns[c.get()] = c;
  }
  bool overCap = !c->count();
  auto self = shared_from_this();
  asio::co_spawn(
      exec,
      [c, self, overCap]() -> asio::awaitable<void> {
        co_await c->Run(overCap);
        std::lock_guard lk(self->mu);
        self->conns.erase(c.get());
      },
      asio::detached);
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(asio::make_strand(nextContext()), tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || stopped) {
        finishServe({});
        co_return;
      }
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec.value() == ENFILE ||
          ec == asio::error::connection_aborted) {
        zlog::Printf("http: Accept error: {}; retrying in 100ms", errText(ec));
        asio::steady_timer t(acceptor->get_executor(), std::chrono::milliseconds(100));
        co_await t.async_wait(tuple_awaitable);
        continue;
      }
      finishServe(zerr::Error::Msg("accept tcp: " + errText(ec)));
      co_return;
    }
    if (tls) startConn<TlsStream>(std::move(sock));
    else startConn<beast::tcp_stream>(std::move(sock));
  }
}

Server::Server(Handler h, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(h);
  impl_->opts = std::move(opts);
  impl_->makeContexts();
  impl_->workers.Configure(impl_->opts.maxHandlers, impl_->opts.startThread, impl_->opts.workerIdle);
  impl_->bodyRules = [impl = impl_.get()](const Request& req) {
    const auto& o = impl->opts;
    std::size_t limit = o.maxBody;
    if (o.bodyLimit)
      if (auto l = o.bodyLimit(req)) limit = *l;
    return std::pair{limit, o.deferBody && o.deferBody(req)};
  };
}

Server::Server(std::shared_ptr<const Router> r, ServerOptions opts) : Server(r->AsHandler(), std::move(opts)) {
  if (impl_->opts.bodyLimit || impl_->opts.deferBody) return;
  // One look-up of the route gives both rules.
  impl_->bodyRules = [r, impl = impl_.get()](const Request& req) {
    Router::Match m;
    // No route: the handler answers (404, 405, a redirect) with the body
    // left unread, as after a failed check.
    if (!r->Find(req, m)) return std::pair{impl->opts.maxBody, true};
    return std::pair{m.maxBody.value_or(impl->opts.maxBody), m.checked};
  };
}

Server::~Server() { Stop(); }

namespace {

// "host:port" -> endpoint; an empty host listens on every interface.
zerr::Result<tcp::endpoint> resolveListen(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return zerr::Fail(zerr::Error::Msg("missing port in address"));
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  unsigned long p = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p > 65535) return zerr::Fail(zerr::Error::Msg("unknown port"));
  if (host.empty()) return tcp::endpoint(tcp::v4(), static_cast<unsigned short>(p));
  error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(a, static_cast<unsigned short>(p));
  asio::io_context io;
  tcp::resolver res(io);
  auto results = res.resolve(host, port, ec);
  if (ec || results.empty()) return zerr::Fail(zerr::Error::Msg("lookup " + host + ": no such host"));
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) return r.endpoint();
  return results.begin()->endpoint();
}

}  // namespace

zerr::Error Server::Listen(std::string_view addr) {
  auto ep = resolveListen(addr);
  std::string where = "listen tcp " + std::string(addr) + ": ";
  if (!ep) return zerr::Error::Msg(where + ep.error().text());
  auto acc = std::make_unique<tcp::acceptor>(asio::make_strand(*impl_->iocs[0]));
  error_code ec;
  acc->open(ep->protocol(), ec);
  if (ec) return zerr::Error::Msg(where + "socket: " + errText(ec));
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  acc->bind(*ep, ec);
  if (ec) return zerr::Error::Msg(where + "bind: " + errText(ec));
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return zerr::Error::Msg(where + "listen: " + errText(ec));
  impl_->port = acc->local_endpoint(ec).port();
  impl_->acceptor = std::move(acc);
  return {};
}

zerr::Error Server::ListenTLS(std::string_view addr, const std::string& certFile, const std::string& keyFile) {
  for (const auto& f : {certFile, keyFile}) {
    std::ifstream in(f);
    if (!in) return zerr::Error::Path("open", f, errno ? errno : ENOENT);
  }
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return zerr::Error::Msg("tls: failed to load certificate " + certFile + ": " + errText(ec));
  ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return zerr::Error::Msg("tls: failed to load private key " + keyFile + ": " + errText(ec));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    return zerr::Error::Msg("tls: private key does not match public key");
  if (auto err = Listen(addr)) return err;
  impl_->tls = std::move(ctx);
  return {};
}

std::uint16_t Server::Port() const { return impl_->port; }

zerr::Error Server::Start() {
  std::lock_guard life(impl_->lifeMu);
  if (!impl_->acceptor) return zerr::Error::Msg("http: Server not listening");
  if (impl_->stopped) return zerr::Error::Msg("http: Server closed");
  if (impl_->started.exchange(true)) return zerr::Error::Msg("http: Server already started");
  for (auto& ioc : impl_->iocs) impl_->work.push_back(asio::make_work_guard(*ioc));
  for (auto& ioc : impl_->iocs) {
    zthread::Thread t;
    if (auto err = t.Start([ctx = ioc.get()] { iospin::Run(*ctx); })) {
      // Every context has its thread or none runs: back to listening only.
      impl_->work.clear();
      for (auto& c : impl_->iocs) c->stop();
      impl_->ioThreads.clear();  // joins them
      for (auto& c : impl_->iocs) c->restart();
      impl_->started = false;
      return err.Wrap("http");
    }
    impl_->ioThreads.push_back(std::move(t));
  }
  asio::co_spawn(impl_->acceptor->get_executor(), impl_->acceptLoop(), asio::detached);
  return {};
}

zerr::Error Server::Serve() {
  auto f = impl_->served.get_future();
  if (auto err = Start()) return err;
  return f.get();
}

void Server::Stop() {
  auto& im = *impl_;
  std::lock_guard life(im.lifeMu);
  if (im.stopped.exchange(true)) return;
  if (im.started) {
    if (im.acceptor)
      asio::post(im.acceptor->get_executor(), [impl = impl_] {
        error_code ec;
        impl->acceptor->close(ec);
      });
    std::vector<std::shared_ptr<detail::ConnBase>> live;
    {
      std::lock_guard lk(im.mu);
      for (auto& [p, w] : im.conns)
        if (auto c = w.lock()) live.push_back(std::move(c));
    }
    for (auto& c : live) c->CloseAsync();
    live.clear();
    im.workers.Stop();
    im.work.clear();
    for (auto& ioc : im.iocs) ioc->stop();
    im.ioThreads.clear();  // joins them
  }
  im.finishServe({});
  // Coroutines still suspended in the io_context hold the Impl; destroying
  // their frames now breaks that cycle.
  {
    std::lock_guard lk(im.mu);
    im.conns.clear();
  }
  for (;;) {
    std::size_t ran = 0;
    for (auto& ioc : im.iocs) {
      ioc->restart();
      ran += ioc->poll();
    }
    if (ran == 0) break;
  }
}

zerr::Error ListenAndServe(std::string_view addr, Handler h, ServerOptions opts) {
  Server s(std::move(h), std::move(opts));
  if (auto err = s.Listen(addr)) return err;
  return s.Serve();
}

zerr::Error ListenAndServeTLS(std::string_view addr, const std::string& certFile, const std::string& keyFile,
                              Handler h, ServerOptions opts) {
  Server s(std::move(h), std::move(opts));
  if (auto err = s.ListenTLS(addr, certFile, keyFile)) return err;
  return s.Serve();
}

// ---- websocket upgrade -----------------------------------------------------------

bool AnyOrigin(const Request&) { return true; }

bool IsWebSocketUpgrade(const Request& r) {
  return TokenListHas(r.header.Get("Connection"), "upgrade") && TokenListHas(r.header.Get("Upgrade"), "websocket");
}

namespace {
bool sameOrigin(const Request& r) {
  std::string origin = r.header.Get("Origin");
  if (origin.empty()) return true;
  auto parts = zurl::Split(origin, "/");
  if (!parts.hasScheme) return false;
  return EqualFold(parts.authority, r.host);
}
}  // namespace

zerr::Result<Upgraded> Upgrade(ResponseWriter& w, Request& r, const UpgradeOptions& o) {
  auto fail = [&](int status, std::string text) -> zerr::Result<Upgraded> {
    w.Header().Set("Sec-Websocket-Version", "13");
    Error(w, StatusText(status), status);
    return zerr::Fail(zerr::Error::Msg(std::move(text)));
  };
  const std::string bad = "websocket: the client is not using the websocket protocol: ";
  if (!TokenListHas(r.header.Get("Connection"), "upgrade"))
    return fail(400, bad + "'upgrade' token not found in 'Connection' header");
  if (!TokenListHas(r.header.Get("Upgrade"), "websocket"))
    return fail(400, bad + "'websocket' token not found in 'Upgrade' header");
  if (r.method != "GET") return fail(405, bad + "request method is not GET");
  if (!TokenListHas(r.header.Get("Sec-Websocket-Version"), "13"))
    return fail(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  if (w.HeaderSent()) return zerr::Fail(zerr::Error::Msg("websocket: response already written"));
  if (!(o.checkOrigin ? o.checkOrigin(r) : sameOrigin(r)))
    return fail(403, "websocket: request origin not allowed by Upgrader.CheckOrigin");
  if (r.header.Get("Sec-Websocket-Key").empty())
    return fail(400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  auto conn = r.exchange ? r.exchange->conn.lock() : nullptr;
  if (!conn) return zerr::Fail(zerr::Error::Msg("websocket: response does not implement http.Hijacker"));
  std::string chosen;
  for (const auto& mine : o.subprotocols) {
    for (const auto& line : r.header.Values("Sec-Websocket-Protocol"))
      if (TokenListHas(line, mine)) {
        chosen = mine;
        break;
      }
    if (!chosen.empty()) break;
  }
  auto ws = conn->AcceptWebSocket(o, chosen);
  if (auto* cw = dynamic_cast<ConnWriter*>(&w)) cw->markHijacked();
  if (!ws) return zerr::Fail(ws.error());
  return Upgraded{std::move(*ws), chosen};
}

bool ReadBody(ResponseWriter& w, Request& r) {
  auto x = r.exchange;
  if (!x || !x->bodyPending) return true;
  auto conn = x->conn.lock();
  int st = conn ? conn->ReadBodyBlocking(r.body) : -1;
  x->bodyPending = false;
  if (st == 0) return true;
  x->bodyFailed = true;
  if (st == 413) {
    Error(w, "http: request body too large", 413);
  } else if (st > 0) {
    Error(w, StatusText(st), st);
  } else if (auto* cw = dynamic_cast<ConnWriter*>(&w)) {
    cw->fail(zerr::Error::Msg("http: reading the request body failed"));
  }
  return false;
}

}  // namespace httpx
