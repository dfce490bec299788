#include "pkg/clib/client.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "model/wsauth.h"
#include "pkg/birpc/wetsock/codec.h"
#include "pkg/clib/internal.h"
#include "pkg/util/limit/limit.h"
#include "pkg/util/zlog/log.h"

namespace clib {

namespace asio = boost::asio;

const std::string& Location(bool onprem) {
  static const std::string off = "OffpremRpc", on = "OnpremRpc";
  return onprem ? off : on;
}

Client::Client(std::shared_ptr<command::ServerConfig> conf, Options opts) : Conf(std::move(conf)), opts_(std::move(opts)) {}

std::shared_ptr<Client> Client::New(std::shared_ptr<command::ServerConfig> conf, Options opts) {
  std::shared_ptr<Client> c(new Client(std::move(conf), std::move(opts)));
  c->init();
  return c;
}

void Client::init() {
  limit::MaxFileLimit();
  net_ = std::make_shared<Net>();
  fsm_ = initFSM();
  initLoop();
  if (Conf->Client.Onprem && !Conf->Client.Exclude.empty()) {
    if (auto err = zylrpc::AddExcludeFilter(Conf->Client.Exclude)) zlog::Printf("{}\n", err.text());
  }
  initDebug();
  ready_ = zchan::MakeChan<bool>(1);
  readyFuture_ = readyPromise_.get_future().share();
  // The cloud-side client steers the prefetch daemon from the infra record.
  if (Location(Conf->Client.Onprem) == "OnpremRpc") {
    (void)getInfra();
    StartPrefetchServer();
  }
}

std::string Client::GetAddr() const { return Conf->Server.Url + ":" + Conf->Server.Port; }

std::string Client::State() const { return fsm_->Current(); }

std::shared_future<void> Client::Ready() const {
  std::lock_guard lk(readyMu_);
  return readyFuture_;
}

std::shared_ptr<Srpc> Client::rpc() const {
  std::lock_guard lk(srMu_);
  return sr_;
}

std::shared_ptr<wetsock::Conn> Client::ws() const {
  std::lock_guard lk(connMu_);
  return ws_;
}

std::shared_ptr<wetsock::Conn> Client::Wsp() const {
  std::lock_guard lk(connMu_);
  return wsp_;
}

std::shared_ptr<wetsock::Conn> Client::Wst() const {
  std::lock_guard lk(connMu_);
  return wst_;
}

std::shared_ptr<const void> Client::NetHold() const { return net_; }

std::string Client::AccessToken() const {
  std::lock_guard lk(seamMu_);
  return accessToken_;
}

void Client::SetLogin(std::shared_ptr<TokenLogin> l) {
  std::lock_guard lk(seamMu_);
  login_ = std::move(l);
}

void Client::SetMonitor(std::shared_ptr<Monitor> m) {
  std::lock_guard lk(seamMu_);
  monitor_ = std::move(m);
}

void Client::StopMonitoring() {
  std::shared_ptr<Monitor> m;
  {
    std::lock_guard lk(seamMu_);
    m = monitor_;
  }
  if (m) m->Stop();
}

void Client::barrier() {
  if (State() == "ready") return;
  zchan::ChanPtr<bool> r;
  {
    std::lock_guard lk(readyMu_);
    r = ready_;
  }
  (void)r->Recv();  // returns once the loop closes it
}

// ---- Srpc --------------------------------------------------------------------

zerr::Error Srpc::Serve(const std::function<void()>& started) {
  auto err = Ep()->Serve(started);
  if (err) zlog::Printf("websocket error {}", err.text());
  return err;
}

void Srpc::ReInit(std::shared_ptr<wetsock::Conn> ws) { wetsock::ReRegisterCodec(std::move(ws), *Ep()); }

void Srpc::ResetCodec() { wetsock::ResetCodec(*Ep()); }

std::shared_ptr<Srpc> Client::newRpc(bool onprem, std::int64_t maxChCap, bool global) {
  auto sr = std::make_shared<Srpc>();
  sr->prem = onprem;
  sr->registry = birpc::NewRegistry();
  sr->endpoint = std::make_shared<zylrpc::EndpointSlot>();
  if (onprem) {
    zlog::Print("registering OnpremRpc");
    auto svc = std::make_shared<zylrpc::OnpremRpc>(sr->endpoint);
    zylrpc::Register(*sr->registry, svc);
    sr->Crpc = svc;
  } else {
    zlog::Print("registering offpremRpc");
    auto svc = std::make_shared<zylrpc::OffpremRpc>(sr->endpoint);
    zylrpc::Register(*sr->registry, svc);
    sr->Crpc = svc;
  }
  sr->endpoint->Set(wetsock::NewEndpoint(sr->registry, ws(), opts_.endpoint));
  zylrpc::SetMaxChannel(static_cast<int>(maxChCap));
  zylrpc::SetGlobal(global);
  return sr;
}

// ---- connections -----------------------------------------------------------

zerr::Error Client::dialWS() {
  const auto& s = Conf->Server;
  std::string host = s.Url + ":" + s.Port;
  std::string wsUrl = "wss://" + host + "/ws";
  std::string tunnelUrl = "wss://" + host + "/tunnel";
  // The log names the address the way operators know it.
  zlog::Printf("connecting to {} w/ cloud_mode: {}", "ws://" + host + "/ws", zlog::Bool(!Conf->Client.Onprem));

  wetsock::DialOptions o;
  o.caFile = s.Cert;
  // The same headers on all three connections. The extensions are only
  // offered: the websocket layer compresses nothing unless both ends
  // negotiated it, and the hub accepts none (the transfer chunks are LZ4
  // blocks already).
  o.subprotocol = "zyltunnel-v3";
  o.headers = {{"Origin", host},
               {"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits, x-webkit-deflate-frame"}};
  o.timeout = opts_.dialTimeout;
  o.readBufferSize = 1 << 20;
  o.writeBufferSize = 1 << 20;
  o.writeStall = opts_.writeStall;

  if (auto err = net_->Ensure()) {
    zlog::Print(err.text());
    return err;
  }
  std::vector<std::shared_ptr<wetsock::Conn>> conns;
  for (const std::string* url : {&wsUrl, &tunnelUrl, &tunnelUrl}) {
    auto c = wetsock::Dial(net_->ioc, *url, o);
    if (!c) {
      zlog::Print(c.error().text());
      // Give up what this attempt did open.
      for (auto& open : conns) open->CloseNow();
      return c.error();
    }
    conns.push_back(std::move(*c));
  }
  std::shared_ptr<wetsock::Conn> oldP, oldT;
  {
    std::lock_guard lk(connMu_);
    oldP = std::move(wsp_);
    oldT = std::move(wst_);
    ws_ = conns[0];
    wsp_ = conns[1];
    wst_ = conns[2];
  }
  // Tunnel connections of an earlier dial that no tunnel took are closed.
  for (auto* old : {&oldP, &oldT})
    if (*old && old->use_count() == 1) (*old)->CloseNow();
  return {};
}

void Client::reset() {
  std::lock_guard lk(connMu_);
  ws_.reset();
}

void Client::Close() {
  auto sr = rpc();
  if (!sr) return;
  if (!ws()) return;
  sr->ResetCodec();  // closes the connection; a write on it fails at once
  std::lock_guard lk(connMu_);
  ws_.reset();
}

// The ping is started, not waited for: it goes out between two frames of a
// data message on its way, and on a connection that takes nothing it fails
// when the connection's stall limit tears the connection down. A failure is
// logged and reported to the loop, which closes the connection then. One
// ping at a time on a connection: the next tick starts none while one is on
// its way.
void Client::sendPingMessage() {
  auto w = ws();
  if (!w) return;
  std::uint64_t gen;
  {
    std::lock_guard lk(connMu_);
    gen = gen_;
  }
  if (loop_->pingGen.exchange(gen) == gen) return;
  // The completion runs on a network thread: it holds the loop's state, not
  // the client (whose end joins those threads).
  w->PingAsync({}, [loop = loop_, addr = GetAddr(), gen](zerr::Error err) {
    std::uint64_t mine = gen;
    loop->pingGen.compare_exchange_strong(mine, 0);
    if (!err) return;
    zlog::Printf("Error sending ping {}\n", addr);
    loop->push({err.text(), gen, true}, false);
  });
}

zerr::Error Client::sendCloseMessage() {
  auto sr = rpc();
  if (!sr) return {};
  auto w = ws();
  if (!w) return {};
  // Bounded: a hub that takes nothing must not hold the close and kill
  // actions.
  return w->CloseFrame(1000, {}, opts_.closeWait);
}

zerr::Error Client::authenticate() {
  const auto& c = Conf->Client;
  Credentials cred;
  if (c.Onprem && !c.VPN && !c.Global) {
    std::shared_ptr<TokenLogin> login;
    {
      std::lock_guard lk(seamMu_);
      login = login_;
    }
    zerr::Error failure = zerr::Error::Msg("no single sign-on login available");
    if (login) {
      auto r = login->RefreshSSO();
      if (!r) r = login->LoginSSO();
      if (r) {
        cred = *r;
        failure = {};
        std::lock_guard lk(seamMu_);
        accessToken_ = cred.Token;
      } else {
        failure = r.error();
      }
    }
    if (failure) {
      zlog::Printf("Authentication Failed: {} \n", failure.text());
      endProcess(1);
      return failure;
    }
  }
  return sendAuthMessage(cred, c.Onprem, c.VPN, Conf->Server.Pair, c.Global);
}

zerr::Error Client::sendAuthMessage(const Credentials& cred, bool onprem, bool vpn, const std::string& pair,
                                    bool global) {
  auto sr = rpc();
  if (!sr) return {};
  auto ep = sr->Ep();
  std::lock_guard lk(ep->EpMu);
  model::WsAuth a;
  if (global) {
    // The global-cache hub admits by its pairing string, so the client
    // brings the one it was configured with.
    a.Type = "private_auth";
    a.Onprem = onprem;
    a.Pair = pair;
  } else if (onprem && !vpn) {
    a.Type = "auth";
    a.Onprem = true;
    a.Pair = pair;
    a.Token = cred.Token;
    a.Name = cred.User;
    a.Email = cred.Email;
  } else {
    a.Type = "auth";
    a.Onprem = onprem;
    a.Pair = pair;
    a.VPN = vpn;
  }
  auto w = ws();
  if (!w) return {};
  if (auto err = w->WriteText(zjson::Marshal(a))) return zerr::Error::Msg("Failed to send authenticate message: " + err.text());

  // The hub answers every handshake frame it can read; one that never
  // answers must not hold the run loop, so the wait is bounded, and an
  // interrupt ends it at once.
  std::string frame;
  zerr::Error rerr;
  {
    std::lock_guard loopLock(loop_->mu);
    if (loop_->interrupt) return zerr::Error::Msg("Authentication responce error: interrupted");
    loop_->answering = w;
  }
  {
    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    zthread::Thread guard;
    rerr = guard.Start([&] {
      std::unique_lock gl(m);
      if (!cv.wait_for(gl, opts_.dialTimeout, [&] { return answered; })) w->CloseNow();
    });
    // Without its guard the read is not made: the handshake fails and is
    // tried again.
    if (!rerr) rerr = w->Read(frame);
    {
      std::lock_guard gl(m);
      answered = true;
    }
    cv.notify_all();
    guard.Join();
  }
  {
    std::lock_guard loopLock(loop_->mu);
    loop_->answering.reset();
  }
  if (rerr) return zerr::Error::Msg("Authentication responce error: " + rerr.text());
  model::PartWsm head;
  if (auto err = zjson::Unmarshal(frame, head)) return zerr::Error::Msg("Authentication responce error: " + err.text());
  if (head.Type != "auth_reply") return zerr::Error::Msg("Authentication failed. Reply: " + head.Type);
  model::WsAuthReply reply;
  if (auto err = zjson::Unmarshal(frame, reply))
    return zerr::Error::Msg("Authentication failed. Invalid reply: " + err.text());
  if (reply.Reply == "mismatch") {
    zlog::Print("Received auth failure. Incorrect pair authorization. Exiting");
    endProcess(1);
    return zerr::Error::Msg("Received auth failure. Incorrect pair authorization");
  }
  if (reply.Reply == "no") return zerr::Error::Msg("Received auth failure. Try renewing the token");
  return {};
}

}  // namespace clib
