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
#include "pkg/zyltunnel/share/users.h"

namespace client {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- texts -------------------------------------------------------------------------

namespace {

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

// The network threads of one client: one runs its SSH connections, the
// other the websockets it dials (a websocket's blocking calls, such as the
// close the SSH layer makes, must not run on the thread they wait for). It
// lives as long as anything that may still post to it (the channel threads
// hold it through Shared); when the last holder is one of its own handlers,
// a helper thread frees the context once that handler has returned.
struct Client::Net {
  struct Loop {
    std::unique_ptr<asio::io_context> ctx = std::make_unique<asio::io_context>();
    asio::io_context& ioc = *ctx;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
    std::thread t{[this] { ioc.run(); }};
    ~Loop() {
      guard.reset();
      ioc.stop();
      if (t.get_id() == std::this_thread::get_id()) {
        // Inside one of its own handlers: another thread waits for this one
        // to leave the context, then frees it.
        try {
          std::thread([t = std::move(t), ctx = std::move(ctx)]() mutable {
            t.join();
            ctx.reset();
          }).detach();
        } catch (const std::system_error&) {
          t.detach();
          (void)ctx.release();  // no thread to wait with: left to the process's end
        }
        return;
      }
      t.join();
    }
  };
  Loop ssh, ws;
  asio::io_context& ioc = ssh.ioc;
  asio::io_context& wsIoc = ws.ioc;
};

// Shared with the listeners' and the channels' threads, which may outlive
// the client by a moment.
struct Client::Shared {
  share::Logger log{"client"};
  share::ConnStats connStats;
  std::vector<std::string> reverseTargets;
  std::mutex mu;
  std::shared_ptr<ConnOpener> current;
  std::condition_variable cv;  // Close wakes waits on it
  bool closed = false;
  std::shared_ptr<Net> net;

  std::shared_ptr<ConnOpener> Current() {
    std::lock_guard l(mu);
    return current;
  }
  void ServeChannel(std::shared_ptr<sshx::Channel> ch) {
    std::string target = ch->target();
    bool ours = false;
    for (const auto& t : reverseTargets) ours = ours || t == target;
    if (!ours) {
      log.Debugf("Refused stream to {}: not the target of a reverse remote", target);
      ch->Reject(share::kRejectProhibited, "not the target of a reverse remote");
      return;
    }
    IncomingChannel in(std::move(ch));
    auto l = log.Fork("conn#{}", connStats.New());
    share::HandleTCPStream(l, connStats, in, target);
  }
};

Client::Client(Config cfg) : sh_(std::make_shared<Shared>()), config_(std::move(cfg)) {}

Client::~Client() {
  Close();
  if (loop_.joinable()) loop_.join();
  if (keepAlive_.joinable()) keepAlive_.join();
}

share::Logger& Client::log() { return sh_->log; }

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
    if (r->Reverse) c->sh_->reverseTargets.push_back(r->Target());
    c->shared_.Remotes.push_back(std::move(*r));
  }
  // The token goes only to a server whose identity the client can check:
  // TLS verifies the certificate, plain mode has nothing but the host key.
  if (!conf.TLS && conf.Fingerprint.empty())
    return zerr::Fail(zerr::Error::Msg(
        "plain mode (--TLS=false) needs --fingerprint: the sign-on token is not sent to a server that cannot be verified"));
  c->givenWs_ = conf.Wsconn != nullptr;
  c->sh_->log.SetInfo(true);
  c->server_ = u->String();
  if (!conf.HTTPProxy.empty()) {
    auto p = ParseURL(conf.HTTPProxy);
    if (!p) return zerr::Fail(zerr::Error::Msg("Invalid proxy URL (" + p.error().text() + ")"));
    if (p->scheme != "http" || p->Hostname().empty())
      return zerr::Fail(zerr::Error::Msg("Invalid proxy URL (" + RedactURL(conf.HTTPProxy) +
                                         ": an http:// proxy with a host is needed)"));
    c->proxyShown_ = RedactURL(conf.HTTPProxy);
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
  if (!err) Wait();
  cancel->Trigger();
  return err;
}

zerr::Error Client::Start(std::shared_ptr<share::Cancel> cancel) {
  for (std::size_t i = 0; i < shared_.Remotes.size(); ++i) {
    const auto& r = shared_.Remotes[i];
    if (r.Reverse) continue;
    auto p = std::make_unique<share::TCPProxy>(sh_->log, [sh = sh_]() -> std::shared_ptr<share::ChannelOpener> {
      return sh->Current();
    }, static_cast<int>(i), r);
    if (auto err = p->Start(cancel)) return err;
    proxies_.push_back(std::move(p));
  }
  sh_->log.Infof("Connecting to {}{}\n", RedactURL(server_), proxyShown_.empty() ? "" : " via " + proxyShown_);
  sh_->net = std::make_shared<Net>();
  {
    std::lock_guard l(mu_);
    started_ = true;
  }
  if (config_.KeepAlive > 0ns) keepAlive_ = std::thread([this] { KeepAliveLoop(); });
  loop_ = std::thread([this] { Loop(); });
  return {};
}

zerr::Error Client::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return loopEnded_ || !started_; });
  return {};
}

zerr::Error Client::Close() {
  running_ = false;
  std::shared_ptr<ConnOpener> cur;
  {
    std::lock_guard l(sh_->mu);
    sh_->closed = true;
    cur = sh_->current;
  }
  sh_->cv.notify_all();
  if (cur) cur->conn()->Close();
  return {};
}

void Client::End(zerr::Error why) {
  if (!running_) return;  // closed by its owner: not a failure
  std::lock_guard l(mu_);
  if (!outcome_) outcome_ = std::move(why);
}

void Client::Pause(std::chrono::nanoseconds d) {
  // The signal wait runs on a thread of its own, so that Close need not
  // wait for it; it keeps SIGHUP only until its time is up.
  struct Done {
    std::mutex mu;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  auto wake = [done, sh = sh_] {
    {
      std::lock_guard l(done->mu);
      done->done = true;
    }
    std::lock_guard l(sh->mu);
    sh->cv.notify_all();
  };
  try {
    std::thread([d, wake] {
      share::SleepSignal(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      wake();
    }).detach();
  } catch (const std::system_error&) {
    std::this_thread::sleep_for(d);
    return;
  }
  std::unique_lock l(sh_->mu);
  sh_->cv.wait(l, [&] {
    std::lock_guard dl(done->mu);
    return done->done || sh_->closed;
  });
}

void Client::KeepAliveLoop() {
  while (running_) {
    {
      std::unique_lock l(sh_->mu);
      if (sh_->cv.wait_for(l, config_.KeepAlive, [&] { return sh_->closed; })) return;
    }
    if (auto cur = sh_->Current()) (void)cur->Request(std::string(share::kPingRequest), "");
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
      sh_->log.Debugf("{}", msg);
      if (config_.MaxRetryCount >= 0 && a >= static_cast<std::uint64_t>(config_.MaxRetryCount)) {
        End(zerr::Error::Msg("gave up after " + std::to_string(a) + " retries: " + prev.text()));
        break;
      }
      sh_->log.Infof("Retrying in {}...", GoDuration(wait));
      Pause(wait);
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
    return DialPlain(sh_->net->wsIoc, d);
  }
  if (config_.Wsconn) return config_.Wsconn;
  std::string url = server_ + "/tunnel";
  share::StdLogf("connecting to {} w/", RedactURL(url));
  auto u = ParseURL(url);
  if (!u) {
    share::StdLog(u.error().text());
    *leave = true;
    End(u.error());
    return zerr::Fail(u.error());
  }
  bool handshake = false;
  auto ws = DialTLS(sh_->net->wsIoc, *u, &handshake);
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
  if (zylauth::RefreshSSO(rec)) {
    rec = {};
    if (auto err = zylauth::LoginSSO(rec)) return zerr::Fail(err);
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
  cc.checkHostKey = [sh = sh_, want = config_.Fingerprint](std::string_view, const std::string& fp) -> zerr::Error {
    if (auto err = sshx::CheckFingerprintPrefix(want, fp)) return err;
    sh->log.Infof("Fingerprint {}", fp);
    return {};
  };
  auto conn = sshx::Conn::Client(MessageTransport::Make(*ws, asio::make_strand(sh_->net->ioc), sh_->net), std::move(cc));
  auto ready = std::make_shared<std::promise<zerr::Error>>();
  auto closed = std::make_shared<std::promise<zerr::Error>>();
  auto readyF = ready->get_future();
  auto closedF = closed->get_future();
  sh_->log.Debugf("Handshaking...");
  conn->Start({.onReady = [ready](zerr::Error e) { ready->set_value(std::move(e)); },
               .onClosed = [closed](zerr::Error e) { closed->set_value(std::move(e)); },
               .onRequest = [](sshx::GlobalRequest r, sshx::Conn::Reply reply) {
                 if (r.wantReply) reply(false, "");
               }});
  zerr::Error err;
  if (readyF.wait_for(30s) != std::future_status::ready) {
    conn->Close();
    err = zerr::Error::Msg("ssh: handshake did not finish within 30s");
  } else {
    err = readyF.get();
  }
  if (err) {
    if (err.text().find("unable to authenticate") != std::string::npos) {
      sh_->log.Infof("SSH Authentication failed");
      sh_->log.Debugf("{}", err.text());
    } else {
      sh_->log.Infof("{}", err.text());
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
    conn->Close();
    *leave = true;
    End(zerr::Error::Msg(token ? "no sign-on token" : "sign-on failed: " + token.error().text()));
    return zerr::Error::Msg("Authentication Failed");
  }
  shared_.ZylToken = *token;
  shared_.Version = std::string(share::kBuildVersion);
  std::string json = share::EncodeConfig(shared_);
  shared_.ZylToken.clear();

  sh_->log.Debugf("Sending config");
  auto t0 = std::chrono::steady_clock::now();
  auto ans = opener->Request(std::string(share::kConfigRequest), std::move(json));
  auto latency = std::chrono::steady_clock::now() - t0;
  if (ans.err) {
    sh_->log.Infof("Config verification failed");
    *leave = true;
    End(zerr::Error::Msg("Config verification failed: " + ans.err.text()));
    conn->Close();
    return ans.err;
  }
  if (!ans.data.empty()) {
    sh_->log.Infof("{}", ans.data);
    *leave = true;
    End(zerr::Error::Msg("refused: " + ans.data));
    conn->Close();
    return zerr::Error::Msg(ans.data);
  }
  sh_->log.Infof("Connected (Latency {})", GoDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(latency)));
  *attempts = 0;
  {
    std::lock_guard l(sh_->mu);
    sh_->current = opener;
  }
  if (!running_) conn->Close();  // Close came while this pass was configuring
  conn->AcceptChannels([sh = sh_](std::shared_ptr<sshx::Channel> ch) {
    try {
      std::thread([sh, ch] { sh->ServeChannel(ch); }).detach();
    } catch (const std::system_error&) {
      ch->Reject(sshx::kResourceShortage, "no thread");
    }
  });

  err = closedF.get();
  {
    std::lock_guard l(sh_->mu);
    if (sh_->current == opener) sh_->current.reset();
  }
  if (!err || sshx::IsEof(err) || err.text().starts_with("disconnected by peer") || err.text() == "connection closed") {
    sh_->log.Infof("Disconnected\n");
    return {};
  }
  return err;
}

}  // namespace client
