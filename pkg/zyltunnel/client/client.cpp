#include "pkg/util/zurl/zurl.h"
#include "pkg/zyltunnel/client/client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <future>
#include <optional>
#include <system_error>

#include "pkg/zylauth/zylauth.h"
#include "pkg/zyltunnel/client/dial.h"
#include "pkg/zyltunnel/client/glue.h"
#include "pkg/zyltunnel/share/signals.h"
#include "pkg/zyltunnel/share/splice.h"
#include "pkg/zyltunnel/share/users.h"

namespace client {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- texts -------------------------------------------------------------------------

namespace {

// How long a keep-alive ping may wait for its answer: one interval, within
// these bounds.
constexpr std::chrono::milliseconds kKeepAliveWaitMin = std::chrono::seconds(2);
constexpr std::chrono::milliseconds kKeepAliveWaitMax = std::chrono::seconds(30);

// Hex digits a --fingerprint prefix must have at least.
constexpr std::size_t kFingerprintPrefixMin = 16;

// v / 10^prec with the fraction's trailing zeros (and a bare point) dropped.
std::string Frac(std::uint64_t v, int prec) {
  std::uint64_t p = 1;
  for (int i = 0; i < prec; ++i) p *= 10;
  std::string s = std::to_string(v / p);
  std::uint64_t f = v % p;
  if (f == 0) return s;
  std::string fs = std::to_string(f);
  fs.insert(0, static_cast<std::size_t>(prec) - fs.size(), '0');
  while (fs.back() == '0') fs.pop_back();
  return s + "." + fs;
}

}  // namespace

std::string GoDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    if (u < 1'000) out = std::to_string(u) + "ns";
    else if (u < 1'000'000) out = Frac(u, 3) + "\u00b5s";
    else out = Frac(u, 6) + "ms";
  } else {
    std::uint64_t secs = u / 1'000'000'000, nanos = u % 1'000'000'000;
    out = Frac((secs % 60) * 1'000'000'000 + nanos, 9) + "s";
    std::uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins / 60 > 0) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::chrono::nanoseconds Backoff(std::uint64_t a, std::chrono::nanoseconds max) {
  // 100 ms × 2^35 is about 109 years, still far from the 64-bit limit; the
  // exponent is clamped before it can overflow.
  if (a > 35) return max;
  std::chrono::nanoseconds w(std::int64_t{100'000'000} << a);
  return w < max ? w : max;
}

// ---- parts ---------------------------------------------------------------------------

// One io_context run by one thread (once Start gave one) for the object's
// life. Destroyed only from outside its thread, after everything that
// waits on it has finished: it stops the context, joins the thread, then
// the context goes with whatever handlers were still queued.
class Client::IoThread {
 public:
  IoThread() : guard_(asio::make_work_guard(ioc_)) {}
  zerr::Error Start() { return t_.Start([this] { ioc_.run(); }); }
  ~IoThread() {
    guard_.reset();
    ioc_.stop();
    t_.Join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  asio::io_context& ioc() { return ioc_; }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  zthread::Thread t_;
};

// Whether the connection of a pass still hands out channels; the pass
// closes it before it lets the connection go.
struct Client::Accepting {
  std::mutex mu;
  bool open = true;
  asio::any_io_executor ex;  // the connection's
};

Client::Client(Config cfg) : config_(std::move(cfg)) {}

Client::~Client() {
  (void)Close();  // on the way out: nothing to report to
  loop_.Join();
  keepAlive_.Join();
  // Every connection has ended: the listeners close, and their
  // connections and the server's channels end with their SSH side.
  listen_->Trigger();
  for (const auto& p : proxies_) p->Wait();
  channels_.Wait();
  {
    std::lock_guard l(mu_);
    current_.reset();
    conn_.reset();
  }
  proxies_.clear();
  config_.Wsconn.reset();
  // SSH first: what its queued handlers still hold may end a websocket of
  // the other context.
  sshIo_.reset();
  wsIo_.reset();
}

zerr::Result<std::unique_ptr<Client>> Client::New(Config cfg) {
  std::unique_ptr<Client> c(new Client(std::move(cfg)));
  auto& conf = c->config_;
  std::string server = conf.Server;
  // A ws:// or wss:// URL is taken as it is written.
  if (!server.starts_with("http") && !server.starts_with("ws://") && !server.starts_with("wss://"))
    server = "http://" + server;
  if (conf.MaxRetryInterval < 1s) conf.MaxRetryInterval = 300s;
  // Waits are deadlines on the steady clock: the longest ones the flags take
  // would wrap around into the past and never wait at all.
  constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365 * 100);
  conf.MaxRetryInterval = std::min(conf.MaxRetryInterval, kLongestWait);
  conf.KeepAlive = std::min(conf.KeepAlive, kLongestWait);
  auto u = ParseURL(server);
  if (!u) return zerr::Fail(u.error());
  std::string port = u->Port();
  bool digits = !port.empty();
  for (char ch : port) digits = digits && std::isdigit(static_cast<unsigned char>(ch));
  if (!digits) {
    if (!port.empty() || (!u->host.empty() && u->host.back() == ':')) u->host = u->host.substr(0, u->host.rfind(':'));
    u->host += (u->scheme == "https" || u->scheme == "wss") ? ":443" : ":80";
  }
  if (auto at = u->scheme.find("http"); at != std::string::npos) u->scheme.replace(at, 4, "ws");
  for (const auto& arg : conf.Remotes) {
    auto r = share::DecodeRemote(arg);
    if (!r) return zerr::Fail(zerr::Error::Msg("Failed to decode remote '" + arg + "': " + r.error().text()));
    if (r->Reverse) c->reverseTargets_.push_back(r->Target());
    c->shared_.Remotes.push_back(std::move(*r));
  }
  // The token goes only to a server whose identity the client can check:
  // TLS verifies the certificate, plain mode has nothing but the host key.
  if (!conf.TLS && conf.Fingerprint.empty())
    return zerr::Fail(zerr::Error::Msg(
        "plain mode (--TLS=false) needs --fingerprint: the sign-on token is not sent to a server that cannot be verified"));
  // A short prefix matches too many keys (one character: one key in
  // sixteen), and a matching key gets the token.
  if (!conf.Fingerprint.empty()) {
    std::size_t hex = 0;
    for (char ch : conf.Fingerprint) hex += std::isxdigit(static_cast<unsigned char>(ch)) ? 1 : 0;
    if (hex < kFingerprintPrefixMin)
      return zerr::Fail(zerr::Error::Msg(
          "--fingerprint needs at least the first 16 hex digits of the server's fingerprint, whose full form is "
          "xx:xx:xx:xx:xx:xx:xx:xx:xx:xx:xx:xx:xx:xx:xx:xx"));
  }
  c->givenWs_ = conf.Wsconn != nullptr;
  c->log_.SetInfo(true);
  c->server_ = u->String();
  if (!conf.HTTPProxy.empty()) {
    auto p = ParseURL(conf.HTTPProxy);
    if (!p) return zerr::Fail(zerr::Error::Msg("Invalid proxy URL (" + p.error().text() + ")"));
    if (p->scheme != "http" || p->Hostname().empty())
      return zerr::Fail(zerr::Error::Msg("Invalid proxy URL (" + zurl::Redact(conf.HTTPProxy) +
                                         ": an http:// proxy with a host is needed)"));
    c->proxyShown_ = zurl::Redact(conf.HTTPProxy);
  }
  return c;
}

std::vector<int> Client::ListenPorts() const {
  std::vector<int> out;
  for (const auto& p : proxies_) out.push_back(p->Port());
  return out;
}

zerr::Error Client::Outcome() const {
  std::lock_guard l(mu_);
  return outcome_;
}

zerr::Error Client::Run() {
  auto cancel = std::make_shared<share::Cancel>();
  auto err = Start(cancel);
  if (!err) (void)Wait();  // never fails; the run's end is in Outcome()
  cancel->Trigger();
  return err;
}

zerr::Error Client::Start(std::shared_ptr<share::Cancel> cancel) {
  // The listeners close at the caller's cancellation, or with the client.
  cancel->OnCancel([l = listen_] { l->Trigger(); });
  for (std::size_t i = 0; i < shared_.Remotes.size(); ++i) {
    const auto& r = shared_.Remotes[i];
    if (r.Reverse) continue;
    auto p = std::make_unique<share::TCPProxy>(log_, [this] { return Current(); }, static_cast<int>(i), r);
    auto err = p->Start(listen_);
    // A proxy that failed to start has no thread; one that started is
    // waited for with the others.
    if (err) return err;
    proxies_.push_back(std::move(p));
  }
  log_.Infof("Connecting to {}{}\n", zurl::Redact(server_), proxyShown_.empty() ? "" : " via " + proxyShown_);
  // Without a thread the client does not start; the listeners it opened
  // close with it.
  auto noThread = [&](const zerr::Error& err) { return log_.Errorf("Failed to start: {}", err.text()); };
  wsIo_ = std::make_unique<IoThread>();
  sshIo_ = std::make_unique<IoThread>();
  if (auto err = wsIo_->Start()) return noThread(err);
  if (auto err = sshIo_->Start()) return noThread(err);
  if (config_.KeepAlive > 0ns) {
    if (auto err = keepAlive_.Start([this] { KeepAliveLoop(); })) return noThread(err);
  }
  {
    std::lock_guard l(mu_);
    started_ = true;
  }
  if (auto err = loop_.Start([this] { Loop(); })) {
    {
      std::lock_guard l(mu_);
      started_ = false;
    }
    (void)Close();  // ends the keep-alive thread
    return noThread(err);
  }
  return {};
}

zerr::Error Client::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return loopEnded_ || !started_; });
  return {};
}

zerr::Error Client::Close() {
  running_ = false;
  wake_.Wake();
  std::shared_ptr<sshx::Conn> conn;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    conn = conn_;
  }
  cv_.notify_all();
  if (conn) conn->Close();
  return {};
}

std::shared_ptr<share::ChannelOpener> Client::Current() {
  std::lock_guard l(mu_);
  return current_;
}

void Client::End(zerr::Error why) {
  if (!running_) return;  // closed by its owner: not a failure
  std::lock_guard l(mu_);
  if (!outcome_) outcome_ = std::move(why);
}

void Client::KeepAliveLoop() {
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<std::chrono::nanoseconds>(config_.KeepAlive, kKeepAliveWaitMax));
  for (;;) {
    {
      std::unique_lock l(mu_);
      if (cv_.wait_for(l, config_.KeepAlive, [&] { return closed_; })) return;
    }
    std::shared_ptr<ConnOpener> cur;
    {
      std::lock_guard l(mu_);
      cur = current_;
    }
    // Not answered in time, the connection ends and the loop dials anew.
    if (cur) cur->conn()->Probe(std::string(share::kPingRequest), std::clamp(wait, kKeepAliveWaitMin, kKeepAliveWaitMax));
  }
}

void Client::Loop() {
  std::uint64_t attempts = 0;
  zerr::Error prev;
  while (running_) {
    if (prev) {
      std::uint64_t a = attempts++;
      auto wait = Backoff(a, config_.MaxRetryInterval);
      std::string msg = "Connection error: " + prev.text();
      if (a >= 1) {
        msg += " (Attempt: " + std::to_string(a);
        if (config_.MaxRetryCount >= 1) msg += "/" + std::to_string(config_.MaxRetryCount);
        msg += ")";
      }
      log_.Debugf("{}", msg);
      if (config_.MaxRetryCount >= 0 && a >= static_cast<std::uint64_t>(config_.MaxRetryCount)) {
        End(zerr::Error::Msg("gave up after " + std::to_string(a) + " retries: " + prev.text()));
        break;
      }
      log_.Infof("Retrying in {}...", GoDuration(wait));
      // SIGHUP cuts the wait short, and so does Close.
      share::SleepSignal(std::chrono::duration_cast<std::chrono::milliseconds>(wait), &wake_);
      if (!running_) break;
    }
    bool leave = false;
    prev = Pass(&leave, &attempts);
    if (leave) break;
  }
  std::lock_guard l(mu_);
  loopEnded_ = true;
  cv_.notify_all();
}

zerr::Result<std::shared_ptr<wetsock::Conn>> Client::Websocket(bool* leave) {
  if (!config_.TLS) {
    PlainDial d;
    d.url = server_;
    if (!config_.HTTPProxy.empty()) d.proxy = *ParseURL(config_.HTTPProxy);
    d.hostHeader = config_.HostHeader;
    return DialPlain(wsIo_->ioc(), d);
  }
  if (config_.Wsconn) return config_.Wsconn;
  std::string url = server_ + "/tunnel";
  share::StdLogf("connecting to {} w/", zurl::Redact(url));
  auto u = ParseURL(url);
  if (!u) {
    share::StdLog(u.error().text());
    *leave = true;
    End(u.error());
    return zerr::Fail(u.error());
  }
  bool handshake = false;
  auto ws = DialTLS(wsIo_->ioc(), *u, &handshake);
  if (!ws) {
    share::StdLog(ws.error().text());
    if (handshake) {
      *leave = true;
      End(ws.error());
    }
    return zerr::Fail(ws.error());
  }
  config_.Wsconn = *ws;
  return ws;
}

namespace {

std::mutex sourceMu;
std::function<zerr::Result<std::string>()> source;

zerr::Result<std::string> StoredToken() {
  {
    std::lock_guard l(sourceMu);
    if (source) return source();
  }
  zylauth::ZylTokenFormat rec;
  if (auto err = zylauth::RefreshSSO(rec)) {
    // A record without an access token is no token at all: the caller
    // fails authentication, and the record stays as the user left it.
    if (zylauth::IsNoAccessToken(err)) return std::string();
    rec = {};
    if (auto loginErr = zylauth::LoginSSO(rec)) return zerr::Fail(loginErr);
  }
  return zylauth::GetToken(rec);
}

}  // namespace

void SetDefaultTokenSource(std::function<zerr::Result<std::string>()> f) {
  std::lock_guard l(sourceMu);
  source = std::move(f);
}

zerr::Error Client::Pass(bool* leave, std::uint64_t* attempts) {
  auto ws = Websocket(leave);
  if (!ws) return ws.error();
  bool reused = wsUsed_;
  if (config_.TLS) wsUsed_ = true;

  sshx::ClientConfig cc;
  auto [user, pass] = share::ParseAuth(config_.Auth);
  cc.user = user;
  cc.password = pass;
  // Behind TLS the server's data passes more buffered hops on its way here
  // (its TLS layer's batching, ours, the websocket reader's read-ahead):
  // with the usual 2 MiB window a bulk download spent much of its time
  // waiting for window adjustments. Plain mode keeps 2 MiB, which there
  // holds a transfer's data within the processor's caches.
  if (config_.TLS) cc.windowSize = 8u << 20;
  cc.checkHostKey = [log = log_, want = config_.Fingerprint](std::string_view, const std::string& fp) -> zerr::Error {
    if (auto err = sshx::CheckFingerprintPrefix(want, fp)) return err;
    log.Infof("Fingerprint {}", fp);
    return {};
  };
  auto transport = MessageTransport::Make(*ws, asio::make_strand(sshIo_->ioc()));
  auto conn = sshx::Conn::Client(transport, std::move(cc));
  auto ready = std::make_shared<std::promise<zerr::Error>>();
  auto closed = std::make_shared<std::promise<zerr::Error>>();
  auto readyF = ready->get_future();
  std::shared_future<zerr::Error> closedF = closed->get_future().share();
  auto accepting = std::make_shared<Accepting>();
  accepting->ex = conn->Executor();
  log_.Debugf("Handshaking...");
  conn->Start({.onReady = [ready](zerr::Error e) { ready->set_value(std::move(e)); },
               .onClosed = [closed](zerr::Error e) { closed->set_value(std::move(e)); },
               .onRequest = [](sshx::GlobalRequest r, sshx::Conn::Reply reply) {
                 if (r.wantReply) reply(false, "");
               }});
  conn->AcceptChannels([this, accepting](std::shared_ptr<sshx::Channel> ch) { OnChannel(accepting, std::move(ch)); });
  {
    std::lock_guard l(mu_);
    conn_ = conn;
  }
  if (!running_) conn->Close();  // Close came before the connection could be seen

  auto err = Converse(conn, std::move(readyF), closedF, reused, leave, attempts);

  // The connection ends with its pass, however the pass ended: no channel
  // is handed out after this, and the transport's websocket is closed
  // before the next pass (or the client's end).
  conn->Close();
  closedF.wait();
  {
    std::lock_guard l(accepting->mu);
    accepting->open = false;
  }
  {
    std::lock_guard l(mu_);
    if (conn_ == conn) conn_.reset();
  }
  transport->Shutdown();
  return err;
}

zerr::Error Client::Converse(const std::shared_ptr<sshx::Conn>& conn, std::future<zerr::Error> ready,
                             std::shared_future<zerr::Error> closed, bool reused, bool* leave,
                             std::uint64_t* attempts) {
  zerr::Error err;
  if (ready.wait_for(30s) != std::future_status::ready) {
    err = zerr::Error::Msg("ssh: handshake did not finish within 30s");
  } else {
    err = ready.get();
  }
  if (err) {
    if (err.kind() == zerr::Kind::Auth) {
      log_.Infof("SSH Authentication failed");
      log_.Debugf("{}", err.text());
    } else {
      log_.Infof("{}", err.text());
    }
    *leave = true;
    // A TLS-mode websocket that already carried its session ends the run
    // normally here.
    if (!reused) End(err);
    return err;
  }
  auto opener = std::make_shared<ConnOpener>(conn);

  auto token = config_.Token ? config_.Token() : StoredToken();
  if (!token || token->empty()) {
    std::fputs("Authentication Failed\n", stdout);
    std::fflush(stdout);
    *leave = true;
    End(zerr::Error::Msg(token ? "no sign-on token" : "sign-on failed: " + token.error().text()));
    return zerr::Error::Msg("Authentication Failed");
  }
  shared_.ZylToken = *token;
  shared_.Version = std::string(share::kBuildVersion);
  std::string json = share::EncodeConfig(shared_);
  shared_.ZylToken.clear();

  log_.Debugf("Sending config");
  auto t0 = std::chrono::steady_clock::now();
  auto ans = opener->Request(std::string(share::kConfigRequest), std::move(json));
  auto latency = std::chrono::steady_clock::now() - t0;
  if (ans.err) {
    log_.Infof("Config verification failed");
    *leave = true;
    End(zerr::Error::Msg("Config verification failed: " + ans.err.text()));
    return ans.err;
  }
  if (!ans.data.empty()) {
    log_.Infof("{}", ans.data);
    *leave = true;
    End(zerr::Error::Msg("refused: " + ans.data));
    return zerr::Error::Msg(ans.data);
  }
  // Forwards take the connection into use before it is announced: a
  // connection accepted right after "Connected" finds it.
  {
    std::lock_guard l(mu_);
    current_ = opener;
  }
  log_.Infof("Connected (Latency {})", GoDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(latency)));
  *attempts = 0;
  err = closed.get();
  {
    std::lock_guard l(mu_);
    if (current_ == opener) current_.reset();
  }
  if (!err || sshx::IsEof(err) || sshx::IsClosed(err)) {
    log_.Infof("Disconnected\n");
    return {};
  }
  return err;
}

void Client::OnChannel(const std::shared_ptr<Accepting>& acc, std::shared_ptr<sshx::Channel> ch) {
  std::lock_guard l(acc->mu);
  if (!acc->open) {
    ch->Reject(sshx::kResourceShortage, "connection ending");
    return;
  }
  const std::string& target = ch->target();
  if (std::find(reverseTargets_.begin(), reverseTargets_.end(), target) == reverseTargets_.end()) {
    log_.Debugf("Refused stream to {}: not the target of a reverse remote", target);
    ch->Reject(share::kRejectProhibited, "not the target of a reverse remote");
    return;
  }
  share::ServeChannel(log_.Fork("conn#{}", connStats_.New()), connStats_, acc->ex, ch, target,
                      [hold = channels_.Hold()] {});
}

}  // namespace client
