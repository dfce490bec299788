#include "app/zflow/ws_hub.h"
#include "app/zflow/frames.h"
#include "pkg/birpc/wetsock/tcp_progress.h"
#include "pkg/birpc/wetsock/tls_buffers.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "model/wsauth.h"
#include "pkg/birpc/message.h"
#include "pkg/birpc/scanner.h"
#include "pkg/httpx/textframes.h"
#include "pkg/httpx/websocket.h"
#include "pkg/util/zjson/json.h"
#include "pkg/util/zlog/log.h"
#include "pkg/util/zsecret/zsecret.h"
#include "pkg/util/zthread/zthread.h"

namespace zflow {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

std::atomic<std::uint64_t> readSize[2];
std::atomic<std::uint64_t> writeSize[2];

// Wall-clock text for the exit line of a reader.
std::string TimeText(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64], zone[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  return fmt::format("{}.{:06d} {}", buf, micros, zone);
}

std::string CloseCodeText(std::uint16_t code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal server error";
    case 1015: return "TLS handshake";
    default: return "";
  }
}

// Frame buffers of one session: a frame's buffer comes back here once the
// frame has been written or dropped, so a busy session reads into memory it
// has touched before rather than into fresh pages for every frame.
class BufferPool {
 public:
  beast::flat_buffer Take() {
    std::lock_guard lk(mu_);
    if (free_.empty()) return {};
    beast::flat_buffer b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Give(beast::flat_buffer&& b) {
    if (b.capacity() > kKeepBytes) return;
    b.clear();
    std::lock_guard lk(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKeep = 4;
  static constexpr std::size_t kKeepBytes = 6u << 20;
  std::mutex mu_;
  std::vector<beast::flat_buffer> free_;
};


// Frames up to this size may skip the relay (see Hub::Impl::relayDirect).
constexpr std::size_t kDirectFrameMax = 64 * 1024;

// One relayed frame, kept as it was read: the envelope's args and result are
// sent on from these bytes, never copied or encoded again.
struct Frame {
  explicit Frame(std::shared_ptr<BufferPool> p) : pool(std::move(p)), bytes(pool->Take()) {}
  ~Frame() { pool->Give(std::move(bytes)); }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  std::shared_ptr<BufferPool> pool;
  beast::flat_buffer bytes;
  // Where the values of args and result lie in bytes (absent or null: none).
  std::optional<Span> args, result;

  std::string_view text() const {
    auto d = bytes.data();
    return {static_cast<const char*>(d.data()), d.size()};
  }
};
using FramePtr = std::shared_ptr<Frame>;

// Decodes the envelope head of an admitted session's frame into m and
// checks args and result (see DecodeRelayedText); their spans go to f.
// The reader has checked the frame's UTF-8 already.
zerr::Error DecodeRelayed(Frame& f, birpc::Message& m) {
  return DecodeRelayedText(f.text(), m, f.args, f.result, true);
}

}  // namespace

std::uint64_t ReadSize(bool onprem) { return readSize[onprem ? 1 : 0].load(std::memory_order_relaxed); }
std::uint64_t WriteSize(bool onprem) { return writeSize[onprem ? 1 : 0].load(std::memory_order_relaxed); }

// ---- sessions -----------------------------------------------------------------

// One item of a session's send queue: a relayed envelope, a ready text frame
// (the handshake answer) or a ping.
struct Outgoing {
  std::optional<birpc::Message> msg;
  FramePtr frame;  // with msg: the frame that holds its args and result
  std::string text;
  bool ping = false;
};
using OutPtr = std::shared_ptr<Outgoing>;

std::size_t BytesOf(const Outgoing& o) { return o.frame ? o.frame->bytes.size() : o.text.size(); }

std::int64_t NowNs() { return Clock::now().time_since_epoch().count(); }

template <class T>
using Chan = asio::experimental::concurrent_channel<void(error_code, T)>;
using Signal = asio::experimental::concurrent_channel<void(error_code)>;

struct Session;
class ReaderCount;
using SessionPtr = std::shared_ptr<Session>;

// What the readers hand to the relay, in the order they read it.
struct Event {
  enum Kind { Register, Unregister, Relay } kind;
  SessionPtr s;
  birpc::Message msg;
  OutPtr reply;  // Register: the "yes", queued once the session is registered
  FramePtr frame;  // Relay: the frame msg was read from
};

struct Session : std::enable_shared_from_this<Session> {
  Session(std::shared_ptr<Hub::Impl> h, std::string addr, const asio::any_io_executor& ex, std::size_t queue)
      : hub(std::move(h)), userId(std::move(addr)), send(ex, queue), wake(ex, 1) {}
  virtual ~Session();
  // reader: the count of this session's reader, held until the reader ends.
  virtual void Start(ReaderCount reader) = 0;
  // Closes the connection at once (from any thread).
  virtual void CloseNow() = 0;

  std::shared_ptr<Hub::Impl> hub;
  const std::string userId;  // the peer's address, for log lines
  std::atomic<bool> onprem{false};
  Chan<OutPtr> send;  // relay (and handshake answers) to the writer

  // Back-pressure: envelopes of this session that hold it back from some
  // target's overflow list; the reader waits for wake while any do.
  std::atomic<int> parked{0};
  Signal wake;
  // Set by the relay when it parks envelopes for this session; the writer
  // asks the relay to move them over once it has taken from the queue.
  std::atomic<bool> overflowed{false};
  // When the writer last made progress (steady clock, ns): took from its
  // queue, finished a write, or saw its peer acknowledge bytes. Kept
  // current while the writer has nothing to send.
  std::atomic<std::int64_t> progressAt{NowNs()};
  Clock::duration stalledFor() const { return Clock::duration(NowNs() - progressAt.load()); }

  // Owned by the relay task. An overflow entry holds its sender back while
  // from is set; once the target counts as stalled it no longer does, and
  // its bytes count in loose.
  struct Waiting {
    OutPtr out;
    SessionPtr from;
    std::size_t bytes;
  };
  std::int64_t id = 0;  // set by the relay before the session is routable
  bool registered = false;
  bool dropping = false;
  std::deque<Waiting> overflow;
  std::size_t loose = 0;

  // What a reader needs to hand a frame to this session's writer itself,
  // written by the relay. routable: registered, its "yes" queued, not being
  // dropped; overflowLen: the size of overflow.
  std::atomic<bool> routable{false};
  std::atomic<std::size_t> overflowLen{0};
  // Events of this session's reader that the relay has not handled yet.
  std::atomic<int> inRelay{0};
};

struct Hub::Impl : std::enable_shared_from_this<Hub::Impl> {
  explicit Impl(HubOptions o)
      : opts(std::move(o)),
        relayWork(asio::make_work_guard(relayIo)),
        events(relayIo, opts.broadcast),
        stallTimer(relayIo) {}

  HubOptions opts;
  asio::io_context relayIo;
  asio::executor_work_guard<asio::io_context::executor_type> relayWork;
  zthread::Thread relayThread;
  zerr::Error relayErr;  // set once by Start: without a relay, sessions are refused
  asio::thread_pool blocking{1};  // token checks
  Chan<Event> events;             // the broadcast queue
  asio::steady_timer stallTimer;  // the relay's look at stalled targets
  std::atomic<bool> closed{false};
  std::mutex closeMu;  // a second Close waits for the first to be done
  std::atomic<std::size_t> registeredCount{0};
  std::atomic<std::size_t> parkedCount{0};
  // Sessions whose reader has not ended yet (see ReaderCount).
  std::size_t readers = 0;  // guarded by liveMu; liveCv is told when it falls

  // Every live session, for Close.
  std::mutex liveMu;
  std::condition_variable liveCv;
  std::set<Session*> live;

  // Relay tables (relay task only). sides: by side, id -> session.
  std::map<std::int64_t, SessionPtr> sides[2];
  std::unordered_map<std::int64_t, SessionPtr> mws;
  std::int64_t nextId = 1;

  // The routable sessions as the readers see them (written by the relay).
  std::mutex routeMu;
  std::unordered_map<std::int64_t, SessionPtr> routeIds;
  std::map<std::int64_t, SessionPtr> routeSides[2];

  void Start() {
    asio::co_spawn(relayIo, run(shared_from_this()), asio::detached);
    asio::co_spawn(relayIo, watchStalls(shared_from_this()), asio::detached);
    relayErr = relayThread.Start([this] { relayIo.run(); });
    if (relayErr) zlog::Printf("Hub relay not started: {}\n", relayErr.text());
  }

  static asio::awaitable<void> run(std::shared_ptr<Impl> self);
  static asio::awaitable<void> watchStalls(std::shared_ptr<Impl> self);
  void registerSession(const SessionPtr& s);
  void unregisterSession(const SessionPtr& s);
  void relay(Event& ev);
  void publish(const SessionPtr& s, bool routable);
  bool relayDirect(Event& ev);
  void deliver(const SessionPtr& target, OutPtr out, const SessionPtr& from);
  void drain(const SessionPtr& target);
  void unpark(const SessionPtr& from);
  void dropOverflow(const SessionPtr& target);
  void release(Session::Waiting& w, Session& target);
  void checkStalled(const SessionPtr& target);

  void serveWs(httpx::ResponseWriter& w, httpx::Request& r);
  template <class WS>
  void startSession(std::unique_ptr<WS> ws, const std::string& addr);
};

// One session's share of Hub::Impl::readers, from its admission (taken
// under liveMu with its entry in live) until its reader ends, however it
// ends: returned, thrown out of, or destroyed before it ran.
class ReaderCount {
 public:
  // Under hub->liveMu.
  explicit ReaderCount(std::shared_ptr<Hub::Impl> hub) : hub_(std::move(hub)) { ++hub_->readers; }
  ReaderCount(ReaderCount&& o) noexcept = default;
  ReaderCount& operator=(ReaderCount&&) = delete;
  ~ReaderCount() {
    if (!hub_) return;
    std::lock_guard lk(hub_->liveMu);
    --hub_->readers;
    hub_->liveCv.notify_all();
  }

 private:
  std::shared_ptr<Hub::Impl> hub_;
};

Session::~Session() {
  std::lock_guard lk(hub->liveMu);
  hub->live.erase(this);
  hub->liveCv.notify_all();
}

// ---- the relay task -------------------------------------------------------------

asio::awaitable<void> Hub::Impl::run(std::shared_ptr<Impl> self) {
  for (;;) {
    // (No structured bindings or temporaries with destructors around
    // co_await here: g++ 12 destroys them twice.)
    std::tuple<error_code, Event> got = co_await self->events.async_receive(tuple_awaitable);
    if (std::get<0>(got)) break;
    Event& ev = std::get<1>(got);
    switch (ev.kind) {
      case Event::Register:
        self->registerSession(ev.s);
        ev.s->send.try_send(error_code{}, std::move(ev.reply));
        // Readers may hand it frames from now on: after its "yes".
        self->publish(ev.s, true);
        ev.s->inRelay.fetch_sub(1);
        break;
      case Event::Unregister: self->unregisterSession(ev.s); break;
      case Event::Relay:
        self->relay(ev);
        ev.s->inRelay.fetch_sub(1);
        break;
    }
  }
  // Closing: let go of every session.
  for (auto& [id, s] : self->mws) self->dropOverflow(s);
  self->mws.clear();
  self->sides[0].clear();
  self->sides[1].clear();
  self->registeredCount.store(0);
  std::lock_guard lk(self->routeMu);
  for (auto& [id, s] : self->routeIds) s->routable.store(false);
  self->routeIds.clear();
  self->routeSides[0].clear();
  self->routeSides[1].clear();
}

void Hub::Impl::registerSession(const SessionPtr& s) {
  bool side = s->onprem.load();
  s->id = nextId++;
  s->registered = true;
  sides[side ? 1 : 0][s->id] = s;
  mws[s->id] = s;
  registeredCount.fetch_add(1);
  zlog::Printf("Register: {} : successful from {} onprem {}", s->id, s->userId, zlog::Bool(side));
}

void Hub::Impl::unregisterSession(const SessionPtr& s) {
  bool side = s->onprem.load();
  publish(s, false);
  if (s->registered) {
    s->registered = false;
    mws.erase(s->id);
    sides[side ? 1 : 0].erase(s->id);
    registeredCount.fetch_sub(1);
  }
  dropOverflow(s);
  // Ends the writer, which sends a close frame.
  s->send.close();
  zlog::Printf("Unregister: successful from {} onprem {}", s->userId, zlog::Bool(side));
}

void Hub::Impl::publish(const SessionPtr& s, bool routable) {
  std::lock_guard lk(routeMu);
  auto& side = routeSides[s->onprem.load() ? 1 : 0];
  if (routable && s->registered) {
    routeIds[s->id] = s;
    side[s->id] = s;
    s->routable.store(true);
  } else {
    s->routable.store(false);
    routeIds.erase(s->id);
    side.erase(s->id);
  }
}

// A reader's fast way for a small frame: straight into the target's send
// queue, without the relay, when that is what the relay would do. Only when
// the relay holds nothing of this sender (so its frames keep their order),
// the target has nothing waiting in its overflow list (so frames that wait
// there are not overtaken) and its queue has room; anything else, and every
// case with a log line, goes through the relay. Large frames always go
// through the relay: handed over directly, bulk transfers measured slower.
// ev is left as it was when false.
bool Hub::Impl::relayDirect(Event& ev) {
  const SessionPtr& from = ev.s;
  if (!ev.frame || ev.frame->bytes.size() > kDirectFrameMax) return false;
  if (from->inRelay.load() != 0 || !from->routable.load()) return false;
  SessionPtr target;
  {
    std::lock_guard lk(routeMu);
    if (ev.msg.Dst != 0) {
      auto it = routeIds.find(ev.msg.Dst);
      if (it != routeIds.end()) target = it->second;
    } else {
      auto& other = routeSides[from->onprem.load() ? 0 : 1];
      if (!other.empty()) target = other.rbegin()->second;
    }
  }
  if (!target || target == from || !target->routable.load() || target->overflowLen.load() != 0) return false;
  const std::int64_t dst = ev.msg.Dst;
  auto out = std::make_shared<Outgoing>();
  out->msg.emplace(std::move(ev.msg));
  out->msg->Dst = from->id;
  out->frame = std::move(ev.frame);
  if (target->send.try_send(error_code{}, out)) return true;
  ev.msg = std::move(*out->msg);
  ev.msg.Dst = dst;
  ev.frame = std::move(out->frame);
  return false;
}

void Hub::Impl::relay(Event& ev) {
  const SessionPtr& from = ev.s;
  birpc::Message& m = ev.msg;
  SessionPtr target;
  if (m.Dst != 0) {
    auto it = mws.find(m.Dst);
    if (it != mws.end()) target = it->second;
  } else {
    // The latest session of the other side: after a reconnection the old
    // one may linger until its read fails.
    auto& other = sides[from->onprem.load() ? 0 : 1];
    if (!other.empty()) target = other.rbegin()->second;
  }
  if (!target) {
    zlog::Printf("Hub.. Lost message ID: {}", from->userId);
    return;
  }
  if (target == from) return;
  if (!from->registered) {
    zlog::Printf("Unknown connection : {} \n", from->userId);
    return;
  }
  m.Dst = from->id;
  auto out = std::make_shared<Outgoing>();
  out->msg.emplace(std::move(m));
  out->frame = std::move(ev.frame);
  deliver(target, std::move(out), from);
}

void Hub::Impl::deliver(const SessionPtr& target, OutPtr out, const SessionPtr& from) {
  if (target->dropping) return;
  if (target->overflow.empty()) {
    if (target->send.try_send(error_code{}, out)) return;
    // Full: flag first, then try once more, so that the writer, which
    // checks the flag after every take, cannot miss the parked envelopes.
    target->overflowed.store(true);
    if (target->send.try_send(error_code{}, out)) return;
  }
  std::size_t bytes = BytesOf(*out);
  parkedCount.fetch_add(1);
  if (target->stalledFor() < opts.stallRelease) {
    // A target that is writing: its sender waits for it.
    target->overflow.push_back({std::move(out), from, bytes});
    target->overflowLen.store(target->overflow.size());
    from->parked.fetch_add(1);
    return;
  }
  target->overflow.push_back({std::move(out), nullptr, bytes});
  target->overflowLen.store(target->overflow.size());
  target->loose += bytes;
  checkStalled(target);
}

void Hub::Impl::drain(const SessionPtr& target) {
  while (!target->overflow.empty()) {
    auto& w = target->overflow.front();
    if (!target->send.try_send(error_code{}, w.out)) {
      target->overflowed.store(true);
      if (!target->send.try_send(error_code{}, w.out)) return;
    }
    release(w, *target);
    parkedCount.fetch_sub(1);
    target->overflow.pop_front();
    target->overflowLen.store(target->overflow.size());
  }
}

// Lets the sender of a waiting envelope go on (or uncounts its bytes).
void Hub::Impl::release(Session::Waiting& w, Session& target) {
  if (w.from) {
    unpark(w.from);
    w.from = nullptr;
  } else {
    target.loose -= w.bytes;
  }
}

void Hub::Impl::unpark(const SessionPtr& from) {
  if (from->parked.fetch_sub(1) == 1) from->wake.try_send(error_code{});
}

void Hub::Impl::dropOverflow(const SessionPtr& target) {
  for (auto& w : target->overflow) release(w, *target);
  parkedCount.fetch_sub(target->overflow.size());
  target->overflow.clear();
  target->overflowLen.store(0);
}

// A target that has stalled lets its senders go; one that has stalled and
// holds too much for them is closed (its reader then unregisters it).
void Hub::Impl::checkStalled(const SessionPtr& target) {
  if (target->overflow.empty() || target->dropping) return;
  auto stalled = target->stalledFor();
  if (stalled < opts.stallRelease) return;
  for (auto& w : target->overflow) {
    if (!w.from) continue;
    unpark(w.from);
    w.from = nullptr;
    target->loose += w.bytes;
  }
  if (target->loose <= opts.stalledQueueBytes) return;
  zlog::Printf("Closing {}: {} bytes queued and no write progress for {} ms", target->userId, target->loose,
               std::chrono::duration_cast<std::chrono::milliseconds>(stalled).count());
  target->dropping = true;
  publish(target, false);
  dropOverflow(target);
  target->CloseNow();
}

asio::awaitable<void> Hub::Impl::watchStalls(std::shared_ptr<Impl> self) {
  while (!self->closed.load()) {
    self->stallTimer.expires_after(self->opts.watchTick);
    co_await self->stallTimer.async_wait(tuple_awaitable);
    if (self->closed.load()) break;
    for (auto& [id, s] : self->mws) self->checkStalled(s);
  }
}

// ---- one connection -------------------------------------------------------------

template <class WS>
struct SessionT final : Session {
  SessionT(std::shared_ptr<Hub::Impl> h, std::string addr, std::unique_ptr<WS> w)
      : Session(h, std::move(addr), w->get_executor(), h->opts.sendQueue), ws(std::move(w)), watch(ws->get_executor()) {}

  std::unique_ptr<WS> ws;
  asio::steady_timer watch;
  // Strand-only state.
  bool auth = false;
  bool ended = false;
  bool writing = false;  // the writer has a frame on the way
  std::int64_t lastAcked = -1;  // the socket's acknowledged bytes at the last look
  Clock::time_point readDeadline = Clock::time_point::max();
  Clock::time_point writeDeadline = Clock::time_point::max();
  Clock::time_point handshakeDeadline;
  Clock::time_point nextPing;
  std::chrono::system_clock::time_point readDeadlineWall;
  model::WsAuth user;  // the record of a session admitted by its token

  const HubOptions& opts() const { return hub->opts; }

  void Start(ReaderCount reader) override {
    auto self = std::static_pointer_cast<SessionT>(shared_from_this());
    asio::dispatch(ws->get_executor(), [self, reader = std::move(reader)]() mutable {
      auto& lowest = beast::get_lowest_layer(*self->ws);
      lowest.expires_never();
      error_code ec;
      // Small calls and acknowledgements must not wait for Nagle.
      lowest.socket().set_option(tcp::no_delay(true), ec);
      // A message goes out as one frame, never split.
      self->ws->auto_fragment(false);
      self->ws->read_message_max(self->opts().handshakeFrameMax);
      self->ws->control_callback([raw = self.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) raw->extendRead();
      });
      auto now = Clock::now();
      self->handshakeDeadline = now + self->opts().admitTimeout;
      self->nextPing = now + self->opts().pingPeriod;
      asio::co_spawn(self->ws->get_executor(), writePump(self), asio::detached);
      asio::co_spawn(self->ws->get_executor(), readPump(self, std::move(reader)), asio::detached);
      asio::co_spawn(self->ws->get_executor(), watchdog(self), asio::detached);
    });
  }

  void CloseNow() override {
    auto self = std::static_pointer_cast<SessionT>(shared_from_this());
    asio::post(ws->get_executor(), [self] { self->closeSocket(); });
    wake.close();
  }

  void closeSocket() {
    error_code ec;
    auto& sock = beast::get_lowest_layer(*ws).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  void extendRead() {
    readDeadline = Clock::now() + opts().readTimeout;
    readDeadlineWall = std::chrono::system_clock::now() + opts().readTimeout;
  }

  void end() {
    ended = true;
    watch.cancel();
  }

  std::string errText(const error_code& ec) const {
    if (ec == websocket::error::closed) {
      auto r = ws->reason();
      std::string t = "websocket: close " + std::to_string(r.code);
      auto name = CloseCodeText(r.code);
      if (!name.empty()) t += " (" + name + ")";
      if (!r.reason.empty()) t += ": " + std::string(r.reason.data(), r.reason.size());
      return t;
    }
    return ec.message();
  }

  // The handshake answer as a frame for the send queue.
  static OutPtr authReply(bool admitted, const std::string& failure) {
    model::WsAuthReply r;
    r.Reply = admitted ? "yes" : (failure.empty() ? "no" : "mismatch");
    auto out = std::make_shared<Outgoing>();
    out->text = zjson::Marshal(r);
    return out;
  }
  void sendAuthReply(bool admitted, const std::string& failure) {
    send.try_send(error_code{}, authReply(admitted, failure));
  }

  // Runs the token check on the blocking pool (parameters by value: they
  // live in the coroutine frame).
  static asio::awaitable<bool> checkToken(std::function<bool(const std::string&)> v, std::string token) {
    co_return v(token);
  }

  // The admission rule. Returns whether the frame admits the session, and
  // the failure text ("mismatch" for a wrong pairing string, else empty).
  asio::awaitable<std::pair<bool, std::string>> checkSessionAuth(const model::PartWsm& head, std::string_view frame) {
    model::WsAuth a;
    if (auto err = zjson::Unmarshal(frame, a)) {
      zlog::Printf("Unmarshal error : {} \n", zlog::Peer(err.text()));
      co_return std::pair{false, std::string()};
    }
    const auto& o = opts();
    if (!o.global && head.Onprem && !head.VPN) {
      bool valid = false;
      if (o.validateToken) {
        auto check = checkToken(o.validateToken, a.Token);
        valid = co_await asio::co_spawn(hub->blocking, std::move(check), asio::use_awaitable);
      }
      if (valid) user = a;
      co_return std::pair{valid, std::string()};
    }
    // Global mode, an on-prem session in VPN mode, every off-prem session:
    // the pairing string, byte for byte, in a time that does not show where
    // a guess goes wrong.
    if (zsecret::Equal(a.Pair, o.pair)) co_return std::pair{true, std::string()};
    zlog::Printf("Incorrect Auth Pairing from onprem {}\n", zlog::Bool(head.Onprem));
    co_return std::pair{false, std::string("mismatch")};
  }

  static asio::awaitable<void> readPump(std::shared_ptr<SessionT> self, ReaderCount reader) {
    auto& o = self->opts();
    auto hub = self->hub;
    int attempts = 0;
    auto pool = std::make_shared<BufferPool>();
    std::size_t largest = 0;
    error_code ec;
    for (;;) {
      // Paused while envelopes of this session wait for a slow target.
      while (self->parked.load() > 0) {
        auto [wec] = co_await self->wake.async_receive(tuple_awaitable);
        if (wec) {
          ec = asio::error::operation_aborted;
          break;
        }
      }
      if (ec) break;
      self->extendRead();
      // Each frame in its own buffer, which travels with the envelope to
      // the target's writer.
      auto fr = std::make_shared<Frame>(pool);
      // Room for a frame a quarter larger than the largest so far: the
      // buffer then grows in steps, not by a reallocation (fresh pages)
      // whenever a frame is a few bytes longer than the last.
      if (fr->bytes.capacity() < largest + largest / 8) fr->bytes.reserve(largest + largest / 4);
      auto [rec, n] = co_await self->ws->async_read(fr->bytes, tuple_awaitable);
      if (rec) {
        ec = rec;
        break;
      }
      bool side = self->onprem.load();
      readSize[side ? 1 : 0].fetch_add(n, std::memory_order_relaxed);
      largest = std::max(largest, std::min<std::size_t>(n, 4u << 20));
      auto data = fr->bytes.data();
      char* p = static_cast<char*>(data.data());
      std::string_view frame(p, data.size());
      // Every message must be UTF-8: what is relayed goes on in text frames,
      // whichever kind it came in. One vector pass over the whole message,
      // instead of Beast's byte-wise check of text messages alone.
      if (!birpc::IsUtf8(frame)) {
        zlog::Printf("Closing {}: a message that is not UTF-8\n", self->userId);
        ec = websocket::error::bad_frame_payload;
        break;
      }

      if (self->auth) {
        BlankLineFeeds(p, frame.size());
        Event ev{Event::Relay, self, {}};
        auto err = DecodeRelayed(*fr, ev.msg);
        ev.frame = std::move(fr);
        if (err) {
          zlog::Printf("Hub broadcast unmarshal error : {} \n", zlog::Peer(err.text()));
          continue;
        }
        if (hub->relayDirect(ev)) continue;
        self->inRelay.fetch_add(1);
        auto [sec] = co_await hub->events.async_send(error_code{}, std::move(ev), tuple_awaitable);
        if (sec) {
          ec = sec;
          break;
        }
        continue;
      }

      // Not admitted yet: a handshake frame.
      model::PartWsm head;
      bool admitted = false;
      if (zjson::Unmarshal(frame, head)) {
        zlog::Printf("Authentication from {} failed onprem {}\n", self->userId, zlog::Bool(side));
      } else {
        std::pair<bool, std::string> verdict = co_await self->checkSessionAuth(head, frame);
        bool ok = verdict.first;
        const std::string& failure = verdict.second;
        if (ok) {
          // The relay queues the "yes" when it registers the session, so
          // the answer comes before any relayed envelope and a client that
          // has read it is reachable.
          admitted = true;
          self->auth = true;
          self->onprem.store(head.Onprem);
          self->ws->read_message_max(o.frameMax);
          // An admitted session reads the socket in large pieces and keeps
          // its TLS buffers (a session that is not admitted holds neither).
          if (auto* b = self->batch()) b->read_buffering(true);
          wetsock::KeepTlsBuffers(*self->ws);
          Event reg{Event::Register, self, {}, authReply(true, "")};
          self->inRelay.fetch_add(1);
          auto [sec] = co_await hub->events.async_send(error_code{}, std::move(reg), tuple_awaitable);
          if (sec) {
            ec = sec;
            break;
          }
        } else {
          zlog::Printf("Authentication from {} failed onprem {}\n", self->userId, zlog::Bool(side));
          self->sendAuthReply(false, failure);
        }
      }
      if (!admitted && ++attempts >= o.handshakeAttempts) {
        zlog::Printf("Closing {}: {} handshake frames without admission", self->userId, attempts);
        ec = asio::error::connection_refused;
        break;
      }
    }
    if (ec == websocket::error::closed) {
      auto code = self->ws->reason().code;
      if (code != websocket::close_code::going_away && code != 1006) zlog::Printf("error: {}", self->errText(ec));
    }
    zlog::Printf("Exiting readpump {} deadline {} time {}\n", self->errText(ec), TimeText(self->readDeadlineWall),
                 TimeText(std::chrono::system_clock::now()));
    // Every session goes to the relay, registered or not: that ends its
    // writer. When the hub is closing, the writer is ended here.
    Event unreg{Event::Unregister, self, {}, nullptr};
    auto [uec] = co_await hub->events.async_send(error_code{}, std::move(unreg), tuple_awaitable);
    if (uec) self->send.close();
    self->closeSocket();
    self->end();
  }

  // The layer under TLS that collects a run of writes, or null (plain).
  auto* batch() { return batchio::Under(*ws); }

  // A frame goes through the batching layer's collection when it is large
  // (its TLS records go out together) or more frames wait behind it, small
  // ones until 16 KiB have collected; a lone small frame goes straight to
  // the socket (see batchio::HoldFor).
  void holdFor(std::size_t bytes) {
    if (auto* b = batch()) b->hold(batchio::HoldFor(bytes, send.ready(), b->collected()));
  }

  // Ends a run of writes: what the batching layer collected goes out.
  // False when that write failed.
  static asio::awaitable<bool> flushRun(std::shared_ptr<SessionT> self) {
    auto* b = self->batch();
    if (!b) co_return true;
    b->hold(false);
    if (b->collected() == 0) co_return true;
    self->writing = true;
    self->writeDeadline = Clock::now() + self->opts().writeTimeout;
    auto [fec] = co_await b->async_flush(tuple_awaitable);
    self->writing = false;
    self->writeDeadline = Clock::time_point::max();
    self->progressAt.store(NowNs());
    if (fec) zlog::Printf("writePump: write error {}\n", fec.message());
    co_return !fec;
  }

  static asio::awaitable<void> writePump(std::shared_ptr<SessionT> self) {
    auto& o = self->opts();
    auto hub = self->hub;
    for (;;) {
      // Frames queued while one was written go to the socket together;
      // the run ends (and is written out) when the queue is empty.
      if (!self->send.ready() && !co_await flushRun(self)) break;
      std::tuple<error_code, OutPtr> got = co_await self->send.async_receive(tuple_awaitable);
      error_code ec = std::get<0>(got);
      OutPtr out = std::move(std::get<1>(got));
      if (self->overflowed.exchange(false)) {
        // Weak, so that a relay that has ended keeps nothing alive.
        asio::post(hub->relayIo, [h = std::weak_ptr<Hub::Impl>(hub), w = std::weak_ptr<Session>(self)] {
          auto hp = h.lock();
          auto sp = w.lock();
          if (hp && sp && !hp->closed.load()) hp->drain(sp);
        });
      }
      self->progressAt.store(NowNs());
      if (ec) {
        if (!co_await flushRun(self)) break;
        zlog::Print("Sending close message \n");
        self->writeDeadline = Clock::now() + o.writeTimeout;
        self->writing = true;
        co_await self->ws->async_close(websocket::close_reason(), tuple_awaitable);
        self->writing = false;
        break;
      }
      bool side = self->onprem.load();
      self->writeDeadline = Clock::now() + o.writeTimeout;
      if (out->ping) {
        zlog::Printf("{}: onprem: {} rd: {}, wr: {}", TimeText(std::chrono::system_clock::now()), zlog::Bool(side),
                     ReadSize(side), WriteSize(side));
        self->writing = true;
        auto [pec] = co_await self->ws->async_ping({}, tuple_awaitable);
        self->writing = false;
        self->progressAt.store(NowNs());
        self->writeDeadline = Clock::time_point::max();
        if (pec) break;
        continue;
      }
      self->ws->text(true);
      self->writing = true;
      error_code wec;
      std::size_t n = 0;
      if (out->msg) {
        // The head in the envelope's own encoding, with args and result
        // taken from the frame they came in (markers stand in for them).
        static constexpr std::string_view kArgsMark = "\x01", kResultMark = "\x02";
        birpc::Message& m = *out->msg;
        const Frame* f = out->frame.get();
        std::string_view args, result;
        if (f && f->args) {
          args = Slice(f->text(), *f->args);
          m.Args.emplace(kArgsMark);
        }
        if (f && f->result) {
          result = Slice(f->text(), *f->result);
          m.Result.emplace(kResultMark);
        }
        auto e = birpc::EncodeMessage(m);
        std::string_view head = e.head, headTail;
        if (!args.empty()) {
          // Control bytes are escaped in every string of the head, so the
          // marker is the raw args value's place.
          auto at = head.rfind(kArgsMark);
          headTail = head.substr(at + 1);
          head = head.substr(0, at);
        }
        if (!result.empty()) e.body = result;
        std::array<asio::const_buffer, 5> pieces{asio::buffer(head.data(), head.size()),
                                                 asio::buffer(args.data(), args.size()),
                                                 asio::buffer(headTail.data(), headTail.size()),
                                                 asio::buffer(e.body.data(), e.body.size()), asio::buffer(e.tail)};
        self->holdFor(asio::buffer_size(pieces));
        std::tie(wec, n) = co_await self->ws->async_write(pieces, tuple_awaitable);
      } else {
        self->holdFor(out->text.size());
        std::tie(wec, n) = co_await self->ws->async_write(asio::buffer(out->text), tuple_awaitable);
      }
      self->writing = false;
      self->progressAt.store(NowNs());
      self->writeDeadline = Clock::time_point::max();
      out.reset();
      if (wec) {
        zlog::Printf("writePump: write error {} at byte {}\n", wec.message(), n);
        break;
      }
      writeSize[side ? 1 : 0].fetch_add(n, std::memory_order_relaxed);
    }
    self->closeSocket();
    self->end();
  }

  // Progress of the writer: while it has a frame on the way, bytes that the
  // peer acknowledges count (a large frame to a slow peer takes many
  // ticks); when it has nothing to send it is never stalled. True once it
  // has made no progress for writeStall.
  bool stalled(Clock::time_point now) {
    std::int64_t acked = wetsock::TcpBytesAcked(beast::get_lowest_layer(*ws).socket().native_handle());
    if (!writing || acked != lastAcked) progressAt.store(now.time_since_epoch().count());
    lastAcked = acked;
    return writing && stalledFor() >= opts().writeStall;
  }

  // Ends the session when a deadline passes or its writer stalls, and
  // queues the pings.
  static asio::awaitable<void> watchdog(std::shared_ptr<SessionT> self) {
    auto& o = self->opts();
    while (!self->ended) {
      self->watch.expires_after(o.watchTick);
      co_await self->watch.async_wait(tuple_awaitable);
      if (self->ended) break;
      auto now = Clock::now();
      if (!self->auth && now >= self->handshakeDeadline) {
        zlog::Printf("Closing {}: not admitted within {} ms", self->userId, o.admitTimeout.count());
        self->closeSocket();
        break;
      }
      if (self->stalled(now)) {
        zlog::Printf("Closing {}: no write progress for {} ms", self->userId,
                     std::chrono::duration_cast<std::chrono::milliseconds>(self->stalledFor()).count());
        self->closeSocket();
        break;
      }
      if (now >= self->readDeadline || now >= self->writeDeadline) {
        self->closeSocket();
        break;
      }
      if (now >= self->nextPing) {
        self->nextPing = now + o.pingPeriod;
        auto ping = std::make_shared<Outgoing>();
        ping->ping = true;
        // A full queue is traffic enough; the next tick tries again.
        if (!self->send.try_send(error_code{}, std::move(ping))) self->nextPing = now;
      }
    }
  }
};

template <class WS>
void Hub::Impl::startSession(std::unique_ptr<WS> ws, const std::string& addr) {
  auto s = std::make_shared<SessionT<WS>>(shared_from_this(), addr, std::move(ws));
  std::optional<ReaderCount> reader;
  {
    // Close sets closed before it looks at live: a session that comes in
    // after that is not started (it would be left running, its tasks and
    // its connection keeping each other alive). Its reader counts from
    // here, so Close never finds the readers ended while one is to come.
    std::lock_guard lk(liveMu);
    if (closed.load()) return;
    live.insert(s.get());
    reader.emplace(shared_from_this());
  }
  s->Start(std::move(*reader));
}

// ---- Hub ------------------------------------------------------------------------

Hub::Hub(HubOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) { impl_->Start(); }

Hub::~Hub() { Close(); }

void Hub::serveWs(httpx::ResponseWriter& w, httpx::Request& r) { impl_->serveWs(w, r); }

void Hub::Impl::serveWs(httpx::ResponseWriter& w, httpx::Request& r) {
  if (closed.load()) {
    httpx::Error(w, "hub closed", 503);
    return;
  }
  if (relayErr) {
    httpx::Error(w, "hub not running: " + relayErr.text(), 503);
    return;
  }
  {
    std::lock_guard lk(liveMu);
    if (live.size() >= opts.maxSessions) {
      httpx::Error(w, "too many connections", 503);
      return;
    }
  }
  httpx::UpgradeOptions uo;
  uo.readMessageMax = opts.handshakeFrameMax;
  uo.writeBufferBytes = 50u << 20;
  uo.compress = false;
  uo.checkOrigin = httpx::AnyOrigin;
  auto up = httpx::Upgrade(w, r, uo);
  if (!up) {
    zlog::Print(up.error().text());
    return;
  }
  // The sessions' readers check the UTF-8 of every message themselves (see
  // readPump), so Beast is handed text frames as binary ones.
  std::visit(
      [&](auto& ws) {
        auto taken = httpx::TakeOverText(std::move(ws), false);
        if (!taken) {
          zlog::Print(taken.error().text());
          return;
        }
        // An admitted session keeps its TLS buffers: they must be found.
        using Ws = typename std::remove_reference_t<decltype(*taken)>::element_type;
        using Upgraded = typename std::remove_reference_t<decltype(ws)>::element_type;
        static_assert(wetsock::HasTls<Ws>() == wetsock::HasTls<Upgraded>());
        startSession(std::move(*taken), r.remoteAddr);
      },
      up->ws);
}

httpx::Handler Hub::Handler() {
  // The handler keeps the hub's state, not the Hub (whose end closes it).
  return [impl = impl_](httpx::ResponseWriter& w, httpx::Request& r) { impl->serveWs(w, r); };
}

void Hub::Close() {
  std::lock_guard closing(impl_->closeMu);
  if (impl_->closed.exchange(true)) return;
  // Every session is closed while the relay still runs: a reader that waits
  // to hand an event to a full queue goes on as the relay takes events, sees
  // its connection closed and ends, and each reader's last event (its
  // unregistration) reaches the relay, which ends the session's writer.
  {
    std::vector<SessionPtr> all;
    {
      std::lock_guard lk(impl_->liveMu);
      for (auto* s : impl_->live) {
        if (auto sp = s->weak_from_this().lock()) all.push_back(std::move(sp));
      }
    }
    for (auto& s : all) {
      s->CloseNow();
      s->send.close();
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::unique_lock lk(impl_->liveMu);
  const bool readersEnded = impl_->liveCv.wait_until(lk, deadline, [&] { return impl_->readers == 0; });
  lk.unlock();
  if (!readersEnded) zlog::Printf("Hub close: readers still running after 10 s; their sessions are left\n");
  // A send still waiting (only when readers are left) holds work on the
  // relay's context, whose thread would then never end: cancelled first,
  // as closing leaves such a send waiting for good.
  impl_->events.cancel();
  impl_->events.close();
  asio::post(impl_->relayIo, [impl = impl_.get()] { impl->stallTimer.cancel(); });
  impl_->relayWork.reset();
  // A reader still running may yet start a send between the two calls
  // above: the relay's context is stopped rather than waited for then.
  if (!readersEnded) impl_->relayIo.stop();
  // A relay that never had its thread runs out here: its two tasks wait in
  // the context, each holding the hub's state.
  if (impl_->relayErr) impl_->relayIo.run();
  else impl_->relayThread.Join();
  if (!readersEnded) {
    // The stop may have come before the relay saw its queue closed: let it
    // run out here, so it lets go of its tables (and only the readers still
    // running keep their sessions).
    impl_->relayIo.restart();
    impl_->relayIo.poll();
  } else {
    // Events the relay never took (a closed queue keeps what it holds)
    // hold their sessions, and each session the hub's state: let them go.
    // Only once no reader can send any more, as reset opens the queue again.
    impl_->events.reset();
    impl_->events.close();
  }
  lk.lock();
  impl_->liveCv.wait_until(lk, deadline, [&] { return impl_->live.empty(); });
  lk.unlock();
  impl_->blocking.join();
}

std::size_t Hub::Registered() const { return impl_->registeredCount.load(); }
std::size_t Hub::Parked() const { return impl_->parkedCount.load(); }

std::shared_ptr<Hub> MountHub(httpx::Router& root, HubOptions opts) {
  auto hub = std::make_shared<Hub>(std::move(opts));
  root.Handle("/ws", hub->Handler());
  return hub;
}

}  // namespace zflow
