#include "pkg/zyltunnel/server/server.h"

#include <openssl/pem.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <chrono>
#include <optional>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/httpx/websocket.h"
#include "pkg/idtoken/validate.h"
#include "pkg/sshx/conn.h"
#include "pkg/util/limit/limit.h"
#include "pkg/util/zlog/log.h"
#include "pkg/zyltunnel/server/forward.h"
#include "pkg/zyltunnel/server/sshbridge.h"
#include "pkg/zyltunnel/share/hostkey.h"
#include "pkg/zyltunnel/share/remote.h"
#include "pkg/zyltunnel/share/splice.h"
#include "pkg/zyltunnel/share/tunnel.h"
#include "pkg/zyltunnel/share/wsconn.h"

namespace server {

namespace {

// Websocket buffers: SSH packets are at most 257 KiB, and a message holds
// at most one such packet's worth (what a connection may hold before its
// admission is bounded by this too).
constexpr std::size_t kWsBuffer = 1u << 20;
constexpr std::uint64_t kWsMessageMax = sshx::kMaxMessage;
// How long a refused session stays open for its failure reply to reach
// the client before the server closes it.
constexpr auto kRefusalGrace = std::chrono::milliseconds(500);
// How long a peer has for the SSH handshake and login; one that stalls
// there is closed rather than kept open for good.
constexpr auto kHandshakeWait = std::chrono::seconds(share::kConfigWaitSeconds);

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool VpnMode() {
  const char* v = std::getenv("ZYLVANTA_VPN");
  return v && *v;
}

// The user id of a token's "sub" ("connection|id"): the text after the
// first "|" up to the next one; nullopt when the claim is missing, no text,
// has no "|" or names no id.
std::optional<std::string> UserIdOf(const idtoken::Token& t) {
  const auto* sub = t.Claim("sub");
  if (!sub || !sub->is_string()) return std::nullopt;
  const auto& s = sub->get_ref<const std::string&>();
  auto bar = s.find('|');
  if (bar == std::string::npos) return std::nullopt;
  std::string id = s.substr(bar + 1);
  id = id.substr(0, id.find('|'));
  if (id.empty()) return std::nullopt;
  return id;
}

// The address text a remote is checked with.
std::string AddressOf(const share::Remote& r) {
  if (r.Reverse) return "R:" + r.LocalHost + ":" + r.LocalPort;
  return r.RemoteHost + ":" + r.RemotePort;
}

}  // namespace

// Threads and sessions that still use the server; its destructor waits for
// them.
struct Live {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  std::map<std::uint32_t, std::weak_ptr<Session>> sessions;
  // The server is going: a session whose connection starts now ends it.
  bool closing = false;
  void Add() {
    std::lock_guard l(mu);
    ++n;
  }
  void Done() {
    std::lock_guard l(mu);
    if (--n == 0) cv.notify_all();
  }
};

struct Session : std::enable_shared_from_this<Session> {
  enum class State { Waiting, Checking, Open, Refused };

  Server* srv = nullptr;
  Live* live = nullptr;
  std::uint32_t id = 0;
  share::Logger log;
  std::shared_ptr<sshx::Conn> conn;
  std::shared_ptr<share::SessionStream> stream;  // under conn
  // conn was started (guarded by live->mu): only then may the server close
  // it, as a close that came first would be undone by the start, which
  // takes the handlers (and this session with them) after the close let
  // go of them.
  bool started = false;
  std::mutex userMu;
  std::shared_ptr<const share::User> user;  // null: no address rules; guarded by userMu
  std::string uid;                          // the token's user (set at admission)
  std::vector<share::Remote> remotes;       // the admitted remotes
  // Channels served now, this session's and the server's: counters that
  // a reverse listener's connection (whose thread may outlast both) shares.
  std::shared_ptr<std::atomic<int>> channels = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<share::Cancel> cancel = std::make_shared<share::Cancel>();
  std::vector<std::unique_ptr<share::TCPProxy>> proxies;
  std::atomic<State> state{State::Waiting};

  ~Session() {
    cancel->Trigger();
    proxies.clear();
    if (!live) return;  // refused at the upgrade: never counted
    std::lock_guard l(live->mu);
    live->sessions.erase(id);
    if (--live->n == 0) live->cv.notify_all();
  }

  // Counts work on the connection's executor (a spliced channel) as the
  // server's until the last copy of the token is gone.
  std::shared_ptr<void> Hold() {
    live->Add();
    return std::shared_ptr<void>(nullptr, [lv = live](void*) { lv->Done(); });
  }

  // Runs fn on a thread of its own that the server waits for; false when
  // no thread could be had.
  bool Go(std::function<void()> fn) {
    live->Add();
    if (!srv->threads_.Go([fn = std::move(fn), lv = live] {
          fn();
          lv->Done();
        }))
      return true;
    live->Done();
    return false;
  }

  void OnRequest(sshx::GlobalRequest req, sshx::Conn::Reply reply) {
    auto st = state.load();
    if (st == State::Waiting) {
      state = State::Checking;
      if (req.name != share::kConfigRequest) return Refuse("expecting config request", reply);
      auto self = shared_from_this();
      if (!Go([self, data = std::move(req.data), reply] { self->Admit(data, reply); })) {
        Refuse("server busy", reply);
      }
      return;
    }
    if (st == State::Open && req.name == share::kPingRequest) {
      if (req.wantReply) reply(true, "");
      return;
    }
    if (st == State::Open) log.Debugf("Unknown request: {}", req.name);
    if (req.wantReply) reply(false, "");
  }

  // Answers the configuration request with failure and closes the
  // connection once the answer had time to leave.
  void Refuse(const std::string& msg, const sshx::Conn::Reply& reply) {
    log.Debugf("Failed: {}", msg);
    state = State::Refused;
    reply(false, srv->Prefix() + ": " + msg);
    auto timer = std::make_shared<boost::asio::steady_timer>(conn->Executor(), kRefusalGrace);
    timer->async_wait([timer, self = shared_from_this()](boost::system::error_code) { self->conn->Close(); });
  }

  void Admit(const std::string& data, const sshx::Conn::Reply& reply) {
    auto c = share::DecodeConfig(data);
    if (!c) return Refuse("invalid config", reply);
    if (c->Version != share::kBuildVersion) {
      srv->Infof("Client version ({}) differs from server version ({})",
                 c->Version.empty() ? "<unknown>" : zlog::Peer(c->Version), share::kBuildVersion);
    }
    auto tok = idtoken::ValidateToken(c->ZylToken);
    if (!tok) return Refuse("invalid token", reply);
    auto userId = UserIdOf(*tok);
    if (!userId) return Refuse("invalid token", reply);
    std::string line = *userId + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
    auto found = srv->users_->Get(*userId);
    {
      std::lock_guard l(userMu);
      user = found;
    }
    if (!found && !VpnMode()) return Refuse("invalid user " + *userId, reply);
    for (const auto& r : c->Remotes) {
      if (r.Reverse && !srv->reverseOk_) {
        log.Debugf("Denied reverse port forwarding request, please enable --reverse");
        return Refuse("Reverse port forwaring not enabled on server", reply);
      }
    }
    for (const auto& r : c->Remotes) {
      auto bad = r.Reverse ? share::CheckListenAddress(r.LocalHost, r.LocalPort)
                           : r.Socks ? zerr::Error() : share::CheckDialTarget(r.Target());
      if (bad) return Refuse(bad.text(), reply);
    }
    if (found) {
      for (const auto& r : c->Remotes) {
        auto addr = AddressOf(r);
        if (!found->HasAccess(addr)) return Refuse("access to '" + addr + "' denied", reply);
      }
    }
    this->uid = *userId;
    remotes = c->Remotes;
    std::weak_ptr<sshx::Conn> weak = conn;
    // A reverse listener's connections are channels of the session too,
    // under the same caps; past them a connection is closed unserved.
    share::GetSSHConn get = [weak, w = weak_from_this()]() -> std::shared_ptr<share::ChannelOpener> {
      auto self = w.lock();
      auto slot = self ? self->TakeChannel() : nullptr;
      if (!slot) return nullptr;
      return std::make_shared<ConnOpener>(weak, std::move(slot));
    };
    for (std::size_t i = 0; i < c->Remotes.size(); ++i) {
      if (!c->Remotes[i].Reverse) continue;
      auto p = std::make_unique<share::TCPProxy>(*srv, get, static_cast<int>(i), c->Remotes[i]);
      if (auto err = p->Start(cancel)) {
        cancel->Trigger();
        return Refuse(err.text(), reply);
      }
      proxies.push_back(std::move(p));
    }
    state = State::Open;
    // A users-file reload that came while this session was being admitted
    // skipped it (not yet open); the table as it is now decides.
    if (!Recheck()) {
      cancel->Trigger();
      return Refuse("access denied", reply);
    }
    reply(true, "");
    stream->Admitted();
    log.Debugf("Open");
    StartProbes();
    auto self = shared_from_this();
    conn->AcceptChannels([self](std::shared_ptr<sshx::Channel> ch) { self->OnChannel(std::move(ch)); });
  }

  // On the connection's strand: decides the channel, then serves it: a TCP
  // target spliced on the strand, SOCKS on a thread of its own.
  void OnChannel(std::shared_ptr<sshx::Channel> ch) {
    const std::string target = ch->target();
    const bool socks = target == share::kSocksTarget;
    if (socks && !srv->socksServer_) {
      log.Debugf("Denied socks request, please enable --socks5");
      ch->Reject(sshx::kAdministrativelyProhibited, "SOCKS5 is not enabled on the server");
      return;
    }
    if (!socks) {
      if (auto bad = share::CheckDialTarget(target)) {
        ch->Reject(sshx::kAdministrativelyProhibited, bad.text());
        return;
      }
    }
    std::shared_ptr<const share::User> u;
    {
      std::lock_guard l(userMu);
      u = user;
    }
    if (u) {
      std::string addr = socks ? ":" : target;
      if (!u->HasAccess(addr)) {
        ch->Reject(sshx::kAdministrativelyProhibited, "access to '" + addr + "' denied");
        return;
      }
    }
    auto slot = TakeChannel();
    if (!slot) {
      ch->Reject(sshx::kResourceShortage, "too many channels");
      return;
    }
    auto n = srv->connStats_.New();
    auto self = shared_from_this();
    if (!socks) {
      share::ServeChannel(log.Fork("conn#{}", n), srv->connStats_, conn->Executor(), ch, target,
                          [self, slot, hold = Hold()] {});
      return;
    }
    bool goes = Go([self, ch, n, slot] {
      IncomingChannel nc(ch);
      auto l = self->log.Fork("socksconn#{}", n);
      auto accepted = nc.Accept();
      if (!accepted) {
        l.Debugf("Failed to accept stream: {}", accepted.error().text());
        return;
      }
      auto& stats = self->srv->connStats_;
      stats.Open();
      l.Debugf("{} Opening", stats.String());
      share::RwcConn rwc(*accepted);
      auto err = self->srv->socksServer_->Serve(rwc);
      stats.Close();
      if (err && !sshx::IsEof(err)) {
        l.Debugf("{}: Closed (error: {})", stats.String(), err.text());
      } else {
        l.Debugf("{}: Closed", stats.String());
      }
    });
    if (!goes) ch->Reject(sshx::kResourceShortage, "server busy");
  }

  // One channel's place under the session's and the server's caps, given
  // back when the last copy of it goes; null when either cap is reached.
  struct Slot {
    std::shared_ptr<std::atomic<int>> mine, all;
    ~Slot() {
      --*mine;
      --*all;
    }
  };
  std::shared_ptr<Slot> TakeChannel() {
    int mine = ++*channels, all = ++*srv->channels_;
    std::shared_ptr<Slot> slot(new Slot{channels, srv->channels_});
    if (mine > srv->maxSessionChannels_ || all > srv->maxChannels_) return nullptr;
    return slot;
  }

  // Asks the client every probeEvery_ whether it is still there (sshx ends
  // the connection when it does not answer); stops with the session.
  void StartProbes() {
    auto ex = conn->Executor();
    auto t = std::make_shared<boost::asio::steady_timer>(ex);
    cancel->OnCancel([t, ex] { boost::asio::post(ex, [t] { t->cancel(); }); });
    boost::asio::post(ex, [t, w = weak_from_this()] { NextProbe(t, w); });
  }
  static void NextProbe(std::shared_ptr<boost::asio::steady_timer> t, std::weak_ptr<Session> w) {
    auto self = w.lock();
    if (!self) return;
    t->expires_after(self->srv->probeEvery_);
    t->async_wait([t, w](boost::system::error_code ec) {
      if (ec) return;
      auto live = w.lock();
      if (!live) return;
      live->conn->Probe(std::string(share::kPingRequest), live->srv->probeWait_);
      NextProbe(t, w);
    });
  }

  // Against the users table as it is now: false when the session's user
  // is gone (outside VPN mode) or one of its remotes is no longer allowed;
  // else the session takes the user's new rules.
  bool Recheck() {
    if (state != State::Open) return true;
    auto u = srv->users_->Get(uid);
    if (!u && !VpnMode()) {
      log.Infof("User {} removed: session ended", uid);
      return false;
    }
    if (u) {
      for (const auto& r : remotes) {
        if (!u->HasAccess(AddressOf(r))) {
          log.Infof("Access to '{}' no longer allowed: session ended", AddressOf(r));
          return false;
        }
      }
    }
    std::lock_guard l(userMu);
    user = u;
    return true;
  }
};

void Server::recheckSessions() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard l(live_->mu);
    for (auto& [id, w] : live_->sessions)
      if (auto s = w.lock()) open.push_back(std::move(s));
  }
  for (auto& s : open)
    if (!s->Recheck() && s->conn) s->conn->Close();
}

Server::Server() : share::Logger("server"), live_(std::make_unique<Live>()) { SetInfo(true); }

Server::~Server() {
  users_->OnReload(nullptr);
  // Sessions run on the listener's threads: end them while those still
  // run, then stop the listener.
  std::vector<std::shared_ptr<sshx::Conn>> open;
  bool done = false;
  {
    std::lock_guard l(live_->mu);
    live_->closing = true;
    for (auto& [id, w] : live_->sessions)
      if (auto s = w.lock(); s && s->started) open.push_back(s->conn);
  }
  for (auto& c : open) c->Close();
  open.clear();
  {
    std::unique_lock l(live_->mu);
    done = live_->cv.wait_for(l, std::chrono::seconds(30), [&] { return live_->n == 0; });
  }
  // Every thread has done its work and is on its way out. One still busy
  // after the wait is waited for once the listener is closed.
  if (done) threads_.Wait();
  (void)Close();
}

zerr::Result<std::unique_ptr<Server>> Server::NewServer(const Config& c) {
  limit::MaxFileLimit();
  std::unique_ptr<Server> s(new Server());
  s->users_ = std::make_unique<share::UserIndex>(*s);
  if (!c.AuthFile.empty()) {
    if (auto err = s->users_->LoadUsers(c.AuthFile)) return zerr::Fail(err);
  }
  if (!c.Auth.empty()) {
    auto [name, pass] = share::ParseAuth(c.Auth);
    if (!name.empty()) {
      auto u = std::make_shared<share::User>();
      u->Name = name;
      u->Pass = pass;
      u->Addrs = {share::UserAllowAll()};
      s->users_->SetSettingUser(std::move(u));
    }
  }
  auto pem = share::GenerateKey(c.KeySeed);
  EVP_PKEY* key = nullptr;
  if (pem) {
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    if (bio) key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  auto q = pem ? share::PublicPointFromPem(*pem) : zerr::Result<std::string>(zerr::Fail(pem.error()));
  if (!key || !q) {
    EVP_PKEY_free(key);
    share::StdLog("Failed to parse key");
    std::exit(1);
  }
  s->hostKey_ = sshx::Share(sshx::Pkey(key));
  s->fingerprint_ = share::FingerprintKey(*q);
  if (!c.Proxy.empty()) {
    auto f = Forwarder::Make(c.Proxy, *s);
    if (!f) return zerr::Fail(f.error());
    s->reverseProxy_ = std::move(*f);
  }
  if (c.Socks5) {
    s->socksServer_ = std::make_unique<share::Socks5Server>();
    s->Infof("SOCKS5 server enabled");
  }
  s->reverseOk_ = c.Reverse;
  s->maxSessions_ = c.MaxSessions;
  s->maxSessionChannels_ = c.MaxChannelsPerSession;
  s->maxChannels_ = c.MaxChannels;
  s->probeEvery_ = c.ProbeEvery;
  s->probeWait_ = c.ProbeWait;
  s->users_->OnReload([srv = s.get()] { srv->recheckSessions(); });
  if (c.Reverse) s->Infof("Reverse tunnelling enabled");
  return s;
}

bool Server::authUser(std::string_view name, std::string_view pass) const {
  if (users_->Len() == 0) return true;
  auto u = users_->Get(name);
  if (u && u->PasswordIs(pass)) return true;
  Debugf("Login failed for user: {}", name);
  return false;
}

void Server::HandleClientHandler(httpx::ResponseWriter& w, httpx::Request& r) {
  auto proto = r.header.Get("Sec-WebSocket-Protocol");
  if (Lower(r.header.Get("Upgrade")) == "websocket" && proto.starts_with(share::kSubprotocolPrefix)) {
    if (proto == share::kSubprotocol) {
      handleWebsocket(w, r);
      return;
    }
    Infof("ignored client connection using protocol '{}', expected '{}'", proto, share::kSubprotocol);
  }
  if (reverseProxy_) {
    reverseProxy_->Serve(w, r);
    return;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  if (r.target == "/health") {
    w.WriteHeader(200);
    (void)w.Write("OK\n");
  } else if (r.target == "/version") {
    w.WriteHeader(200);
    (void)w.Write(share::kBuildVersion);
  } else {
    w.WriteHeader(404);
    (void)w.Write("Not found");
  }
}

void Server::handleWebsocket(httpx::ResponseWriter& w, httpx::Request& r) {
  auto sess = std::make_shared<Session>();
  sess->srv = this;
  sess->id = ++sessCount_;
  sess->log = Fork("session#{}", sess->id);
  bool full = false;
  {
    std::lock_guard l(live_->mu);
    full = live_->sessions.size() >= maxSessions_;
    if (!full) {
      sess->live = live_.get();
      ++live_->n;
      live_->sessions[sess->id] = sess;
    }
  }
  if (full) {
    httpx::Error(w, "too many connections", 503);
    return;
  }
  httpx::UpgradeOptions uo;
  uo.readMessageMax = kWsMessageMax;
  uo.writeBufferBytes = kWsBuffer;
  uo.compress = false;
  uo.checkOrigin = httpx::AnyOrigin;
  auto up = httpx::Upgrade(w, r, uo);
  if (!up) {
    sess->log.Debugf("Failed to upgrade ({})", up.error().text());
    return;
  }
  sess->log.Debugf("Handshaking...");
  auto stream = share::TakeOverLenientStream(std::move(up->ws));
  if (!stream) {
    Debugf("Failed to handshake ({})", stream.error().text());
    return;
  }
  sshx::ServerConfig cfg;
  cfg.hostKey = hostKey_;
  cfg.password = [this](std::string_view u, std::string_view p) { return authUser(u, p); };
  cfg.firstRequestTimeout = std::chrono::seconds(share::kConfigWaitSeconds);
  sess->stream = *stream;
  sess->conn = sshx::Conn::Server(std::move(*stream), std::move(cfg));
  auto ready = std::make_shared<std::atomic<bool>>(false);
  auto deadline = std::make_shared<boost::asio::steady_timer>(sess->conn->Executor(), kHandshakeWait);
  deadline->async_wait([deadline, ready, weak = std::weak_ptr<sshx::Conn>(sess->conn)](boost::system::error_code) {
    if (ready->load()) return;
    if (auto c = weak.lock()) c->Close();
  });
  sshx::Conn::Handlers h;
  h.onReady = [sess, ready, this](zerr::Error err) {
    ready->store(true);
    if (err) {
      Debugf("Failed to handshake ({})", err.text());
      return;
    }
    sess->log.Debugf("Verifying configuration");
  };
  h.onRequest = [sess](sshx::GlobalRequest req, sshx::Conn::Reply reply) {
    sess->OnRequest(std::move(req), std::move(reply));
  };
  h.onClosed = [sess](zerr::Error) {
    if (sess->state == Session::State::Open) sess->log.Debugf("Close");
    sess->cancel->Trigger();
  };
  sess->conn->Start(std::move(h));
  bool closing = false;
  {
    std::lock_guard l(live_->mu);
    sess->started = true;
    closing = live_->closing;
  }
  if (closing) sess->conn->Close();
}

zerr::Error Server::Start(const std::string& host, const std::string& port) {
  Infof("Fingerprint {}", fingerprint_);
  if (users_->Len() > 0) Infof("User authenication enabled");
  if (reverseProxy_) Infof("Reverse proxy enabled");
  Infof("Listening on {}:{}...", host, port);
  httpx::Handler h = [this](httpx::ResponseWriter& w, httpx::Request& r) {
    if (!DebugOn()) return HandleClientHandler(w, r);
    auto t0 = std::chrono::steady_clock::now();
    HandleClientHandler(w, r);
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    Debugf("{} {} {} {:.3f}ms", r.method, r.target, w.Status(), ms);
  };
  return httpServer_.GoListenAndServe(host + ":" + port, std::move(h));
}

zerr::Error Server::Run(const std::string& host, const std::string& port) {
  if (auto err = Start(host, port)) return err;
  return Wait();
}

}  // namespace server
