#include "pkg/sshx/conn.h"

#include <openssl/rand.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <optional>
#include <unordered_map>

#include "pkg/sshx/packet.h"
#include "pkg/sshx/wire.h"

namespace sshx {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kOutHigh = 1u << 20;
// One write to the stream carries at most this much, so that over a
// websocket no message of ours exceeds what a receiver takes (kMaxMessage).
constexpr std::size_t kWriteMax = 256u << 10;
// Output that answers to a peer which does not read, or does not finish a
// key exchange, may pile up to this much before the connection is dropped.
constexpr std::size_t kOutMax = 16u << 20;
// Channel data held for a busy reader joins the last piece held until that
// holds this much: the reader then takes up to this much at a time, and
// the copy into the piece is the one every packet's data costs anyway.
constexpr std::size_t kJoinBelow = 256u << 10;
constexpr std::size_t kIdentLineMax = 255;
constexpr int kIdentLinesMax = 64;
constexpr std::string_view kKexAlgs = "curve25519-sha256,curve25519-sha256@libssh.org";
// Strict key exchange: offered in the first KEXINIT only; when both sides
// offer it, sequence numbers restart at every NEWKEYS and the first exchange
// admits nothing but its own messages (an injected or dropped packet then
// cannot go unnoticed).
constexpr std::string_view kStrictClient = "kex-strict-c-v00@openssh.com";
constexpr std::string_view kStrictServer = "kex-strict-s-v00@openssh.com";
constexpr std::string_view kHostKeyAlg = "ecdsa-sha2-nistp256";
// Both ciphers carry their own authentication, so no MAC is ever used; the
// list is sent because the message has the field.
constexpr std::string_view kMacs = "hmac-sha2-256";
constexpr std::uint32_t kDiscProtocolError = 2;
constexpr std::uint32_t kDiscKexFailed = 3;
constexpr std::uint32_t kDiscHostKeyNotVerifiable = 9;
constexpr std::uint32_t kDiscByApplication = 11;
constexpr std::uint32_t kDiscNoMoreAuthMethods = 14;

zerr::Error Err(std::string s) { return zerr::Error::Msg(std::move(s)); }

const char* OpenFailureName(std::uint32_t r) {
  switch (r) {
    case kAdministrativelyProhibited:
      return "administratively prohibited";
    case kConnectFailed:
      return "connect failed";
    case kUnknownChannelType:
      return "unknown channel type";
    case kResourceShortage:
      return "resource shortage";
    default:
      return "unknown reason";
  }
}

CipherKind CipherByName(std::string_view n) {
  if (n == "aes128-gcm@openssh.com") return CipherKind::Aes128Gcm;
  if (n == "chacha20-poly1305@openssh.com") return CipherKind::Chacha20Poly1305;
  return CipherKind::None;
}

std::string JoinNames(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& n : v) {
    if (CipherByName(n) == CipherKind::None) continue;
    if (!s.empty()) s += ',';
    s += n;
  }
  return s;
}

// The first of the client's names that the server also lists.
std::optional<std::string> Choose(std::string_view client, std::string_view server) {
  auto sv = SplitNameList(server);
  for (auto c : SplitNameList(client))
    for (auto s : sv)
      if (c == s) return std::string(c);
  return std::nullopt;
}

}  // namespace

zerr::Error CheckFingerprintPrefix(std::string_view want, const std::string& fingerprint) {
  if (!want.empty() && !std::string_view(fingerprint).starts_with(want))
    return Err("Invalid fingerprint (" + fingerprint + ")");
  return {};
}

bool IsEof(const zerr::Error& e) { return e.kind() == zerr::Kind::Eof; }

bool IsClosed(const zerr::Error& e) { return e.kind() == zerr::Kind::Closed; }

// A channel's state; touched on the connection's executor only.
struct ChanState {
  enum class St { Opening, Pending, Open, Gone } st = St::Opening;
  std::uint32_t remoteId = 0;
  std::uint64_t remoteWindow = 0;
  std::uint32_t remoteMax = 0;
  std::uint32_t localWindow = 0;
  std::uint32_t consumed = 0;
  std::deque<std::string> in;
  // The data handed to the reader last, kept until its next read.
  std::shared_ptr<const std::string> cur;
  Channel::ReadOwnedDone reader;
  struct W {
    std::string_view data;
    std::size_t off = 0;
    Channel::Done done;
  };
  std::deque<W> out;
  Channel::Done gone;
  bool wantEof = false, eofSent = false, eofRecv = false, closeSent = false, closeRecv = false;
  bool inPump = false;
  zerr::Error err;
  std::function<void(zerr::Result<std::shared_ptr<Channel>>)> openDone;
};

struct ChannelBox {
  std::shared_ptr<Channel> ch;
  ChanState st;
};

struct ConnImpl : std::enable_shared_from_this<ConnImpl> {
  enum class Phase { Ident, Kex, Auth, Open };

  bool server = false;
  std::shared_ptr<Stream> stream;
  asio::any_io_executor ex;
  ServerConfig scfg;
  ClientConfig ccfg;
  CommonConfig* common = nullptr;
  Conn::Handlers h;
  bool readyReported = false;

  Phase phase = Phase::Ident;
  bool closed = false;
  bool streamClosed = false;
  zerr::Error closeErr;
  std::string identBuf;
  int identLines = 0;
  std::string peerIdent;

  Opener in;
  Sealer out;
  std::string outbuf, wbuf;
  std::size_t wbufAt = 0;  // what of wbuf was written
  bool writing = false;
  std::deque<std::string> deferred;
  std::size_t deferredBytes = 0;

  // Key exchange.
  bool kexInitSent = false, kexInitRecv = false, ecdhSent = false, keysReady = false;
  bool newKeysSent = false, newKeysRecv = false, ignoreNextKex = false;
  std::string myKexInit, peerKexInit;
  CipherKind cipherCS = CipherKind::None, cipherSC = CipherKind::None;
  X25519Pair eph;
  std::string sessionId, hostKeyBlob;
  std::string keyCS, ivCS, keySC, ivSC;
  std::uint64_t bytesSinceKex = 0;
  int kexCount = 0;
  bool strictKex = false;  // both sides offered it in their first KEXINIT

  // Login.
  int authAttempts = 0;
  bool serviceAccepted = false;

  // Global requests: replies owed in order, and our requests' answers.
  std::deque<std::optional<std::pair<bool, std::string>>> replies;
  std::uint64_t replyBase = 0;
  std::deque<std::function<void(zerr::Error, bool, std::string)>> asked;
  std::optional<asio::steady_timer> firstReqTimer;
  bool gotRequest = false;
  std::size_t queuedRequests = 0;  // posted to onRequest, not yet taken

  // Channels.
  std::unordered_map<std::uint32_t, std::shared_ptr<ChannelBox>> chans;
  std::uint32_t nextId = 0;
  std::deque<std::uint32_t> pump;
  std::function<void(std::shared_ptr<Channel>)> acceptFn;
  std::deque<std::shared_ptr<Channel>> held;
  std::optional<asio::steady_timer> closeTimer;

  template <class F>
  void Post(F&& f) {
    asio::post(ex, std::forward<F>(f));
  }

  // ---- output ----
  void Flush() {
    if (writing || streamClosed) return;
    if (wbufAt >= wbuf.size()) {
      wbuf.clear();
      wbufAt = 0;
      if (outbuf.empty()) {
        if (closed) CloseStream();
        return;
      }
      wbuf.swap(outbuf);
      outbuf.clear();
    }
    std::size_t n = std::min(wbuf.size() - wbufAt, kWriteMax);
    writing = true;
    stream->AsyncWrite(std::string_view(wbuf).substr(wbufAt, n), [self = shared_from_this(), n](boost::system::error_code ec) {
      self->writing = false;
      self->wbufAt += n;
      if (ec) {
        self->Fail(Err("write: " + ec.message()), false);
        self->CloseStream();
        return;
      }
      if (!self->closed) self->Pump();
      self->Flush();
    });
  }
  void CloseStream() {
    if (streamClosed) return;
    streamClosed = true;
    if (closeTimer) closeTimer->cancel();
    stream->Close();
  }
  void SealRaw(std::string_view head, std::string_view body = {}) {
    std::size_t before = outbuf.size();
    out.Seal(outbuf, head, body);
    bytesSinceKex += outbuf.size() - before;
  }
  bool KexBlocksSend() const { return kexInitSent && !newKeysSent; }
  // Any message outside the key exchange: held while our key exchange runs.
  void Send(std::string payload) {
    if (closed) return;
    if (outbuf.size() + deferredBytes + payload.size() > kOutMax)
      return Fail(Err("peer is not taking its messages"), false);
    if (KexBlocksSend()) {
      deferredBytes += payload.size();
      deferred.push_back(std::move(payload));
      return;
    }
    SealRaw(payload);
    MaybeRekey();
    Flush();
  }
  void SendKex(std::string_view payload) {
    SealRaw(payload);
    Flush();
  }

  // ---- life ----
  void Start() {
    outbuf += common->ident;
    outbuf += "\r\n";
    Flush();
    StartKex();
    Read();
  }
  void Read() {
    if (closed) return;
    stream->AsyncRead([self = shared_from_this()](boost::system::error_code ec, std::string_view v) {
      if (self->closed) return;
      if (ec) {
        self->Fail(ec == asio::error::eof ? zerr::Error::Eof() : Err("read: " + ec.message()), false);
        return;
      }
      self->OnBytes(v);
      if (!self->closed) self->Read();
    });
  }
  void OnBytes(std::string_view v) {
    if (phase == Phase::Ident) {
      while (!v.empty() && phase == Phase::Ident) {
        char c = v.front();
        v.remove_prefix(1);
        if (c != '\n') {
          if (identBuf.size() >= kIdentLineMax) return Fail(Err("identification line too long"));
          identBuf.push_back(c);
          continue;
        }
        if (identBuf.ends_with('\r')) identBuf.pop_back();
        if (identBuf.starts_with("SSH-")) {
          peerIdent = std::move(identBuf);
          phase = Phase::Kex;
        } else if (++identLines > kIdentLinesMax) {
          return Fail(Err("too many lines before the identification"));
        }
        identBuf.clear();
      }
      if (phase == Phase::Ident) return;
    }
    in.Append(v);
    bytesSinceKex += v.size();
    for (;;) {
      std::string_view payload;
      auto st = in.Next(payload);
      if (st == Opener::Status::NeedMore) break;
      if (st == Opener::Status::Bad) return Fail(Err(in.error()));
      Handle(payload);
      if (closed) return;
    }
    MaybeRekey();
  }

  void ReportReady(const zerr::Error& e) {
    if (readyReported) return;
    readyReported = true;
    if (h.onReady) Post([f = h.onReady, e] { f(e); });
  }

  // Ends the connection; sends a disconnect first when told to.
  void Fail(zerr::Error e, bool disconnect = true, std::uint32_t reason = kDiscProtocolError) {
    if (closed) return;
    if (disconnect && phase != Phase::Ident && !streamClosed) {
      SealRaw(Writer(kMsgDisconnect).U32(reason).Str(e.text()).Str("").data());
    }
    closed = true;
    closeErr = e;
    if (firstReqTimer) firstReqTimer->cancel();
    // A channel's reader must not take the connection's end for the end
    // of the channel's data.
    zerr::Error chanErr = IsEof(e) ? Err("connection lost") : e;
    for (auto& [id, box] : chans) {
      box->st.err = chanErr;
      FailWrites(box->st, e);
      if (box->st.openDone) {
        Post([f = std::move(box->st.openDone), e] { f(zerr::Fail(e)); });
      }
      DeliverRead(*box);
      Gone(box->st, chanErr);
    }
    held.clear();
    for (auto& a : asked) Post([f = std::move(a), e] { f(e, false, {}); });
    asked.clear();
    ReportReady(e);
    if (h.onClosed) Post([f = h.onClosed, e] { f(e); });
    // The handlers may hold the connection: let go of them.
    h = {};
    acceptFn = nullptr;
    if (!disconnect || streamClosed) {
      CloseStream();
    } else {
      closeTimer.emplace(ex, std::chrono::seconds(2));
      closeTimer->async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->CloseStream();
      });
      Flush();
    }
  }

  // ---- key exchange ----
  void StartKex() {
    if (kexInitSent || closed) return;
    char cookie[16];
    RAND_bytes(reinterpret_cast<unsigned char*>(cookie), sizeof cookie);
    std::string ciphers = JoinNames(common->ciphers);
    std::string kexAlgs(kKexAlgs);
    if (sessionId.empty()) kexAlgs += "," + std::string(server ? kStrictServer : kStrictClient);
    Writer w(kMsgKexInit);
    w.Raw(std::string_view(cookie, 16))
        .Str(kexAlgs)
        .Str(kHostKeyAlg)
        .Str(ciphers)
        .Str(ciphers)
        .Str(kMacs)
        .Str(kMacs)
        .Str("none")
        .Str("none")
        .Str("")
        .Str("")
        .Bool(false)
        .U32(0);
    myKexInit = w.Take();
    kexInitSent = true;
    SendKex(myKexInit);
  }

  void OnKexInit(std::string_view payload) {
    if (kexInitRecv) return Fail(Err("key exchange init received twice"));
    kexInitRecv = true;
    peerKexInit.assign(payload);
    Reader r(payload.substr(1));
    for (int i = 0; i < 16; i++) r.Byte();
    std::string_view lists[10];
    for (auto& l : lists) l = r.Str();
    bool follows = r.Bool();
    r.U32();
    if (!r.ok()) return Fail(Err("malformed key exchange init"));
    if (sessionId.empty()) {
      for (auto n : SplitNameList(lists[0]))
        if (n == (server ? kStrictClient : kStrictServer)) strictKex = true;
      // Under strict rules the peer's KEXINIT is its first packet.
      if (strictKex && in.seq() != 1) return Fail(Err("strict key exchange: KEXINIT is not the first packet"), true, kDiscKexFailed);
    }
    std::string_view my[10];
    if (!kexInitSent) StartKex();
    Reader m2(std::string_view(myKexInit).substr(17));
    for (auto& l : my) l = m2.Str();
    auto cl = [&](int i) { return server ? lists[i] : my[i]; };
    auto sl = [&](int i) { return server ? my[i] : lists[i]; };
    auto kex = Choose(cl(0), sl(0));
    auto hk = Choose(cl(1), sl(1));
    auto cs = Choose(cl(2), sl(2));
    auto sc = Choose(cl(3), sl(3));
    auto ccs = Choose(cl(6), sl(6));
    auto csc = Choose(cl(7), sl(7));
    if (!kex) return Fail(Err("no common key exchange algorithm"), true, kDiscKexFailed);
    if (!hk) return Fail(Err("no common host key algorithm"), true, kDiscKexFailed);
    if (!cs || !sc) return Fail(Err("no common cipher"), true, kDiscKexFailed);
    if (!ccs || !csc) return Fail(Err("no common compression"), true, kDiscKexFailed);
    cipherCS = CipherByName(*cs);
    cipherSC = CipherByName(*sc);
    if (follows) {
      auto pk = SplitNameList(lists[0]);
      auto ph = SplitNameList(lists[1]);
      ignoreNextKex = pk.empty() || ph.empty() || pk[0] != *kex || ph[0] != *hk;
    }
    if (!server) {
      auto e = X25519Make(common->kexPrivateKey);
      if (!e) return Fail(e.error(), true, kDiscKexFailed);
      eph = std::move(*e);
      ecdhSent = true;
      SendKex(Writer(kMsgKexEcdhInit).Str(eph.pub).data());
    }
  }

  std::string ExchangeHash(std::string_view ks, std::string_view qc, std::string_view qs, std::string_view kEnc) {
    const std::string& vc = server ? peerIdent : common->ident;
    const std::string& vs = server ? common->ident : peerIdent;
    const std::string& ic = server ? peerKexInit : myKexInit;
    const std::string& is = server ? myKexInit : peerKexInit;
    Writer w;
    w.Str(vc).Str(vs).Str(ic).Str(is).Str(ks).Str(qc).Str(qs).Raw(kEnc);
    return Sha256({w.data()});
  }

  void DeriveKeys(std::string_view kEnc, std::string_view hash) {
    if (sessionId.empty()) sessionId.assign(hash);
    auto derive = [&](char letter, std::size_t len) {
      std::string k = Sha256({kEnc, hash, std::string_view(&letter, 1), sessionId});
      while (k.size() < len) k += Sha256({kEnc, hash, k});
      k.resize(len);
      return k;
    };
    ivCS = derive('A', CipherIvLen(cipherCS));
    ivSC = derive('B', CipherIvLen(cipherSC));
    keyCS = derive('C', CipherKeyLen(cipherCS));
    keySC = derive('D', CipherKeyLen(cipherSC));
    keysReady = true;
  }

  void OnEcdhInit(std::string_view payload) {
    if (!server || !kexInitRecv || keysReady) return Fail(Err("unexpected key exchange message"));
    Reader r(payload.substr(1));
    std::string_view qc = r.Str();
    if (!r.done() || qc.size() != 32) return Fail(Err("malformed key exchange message"), true, kDiscKexFailed);
    auto e = X25519Make(common->kexPrivateKey);
    if (!e) return Fail(e.error(), true, kDiscKexFailed);
    auto k = X25519Shared(e->priv, qc);
    if (!k) return Fail(k.error(), true, kDiscKexFailed);
    auto blob = EcdsaP256PublicBlob(scfg.hostKey.get());
    if (!blob) return Fail(blob.error(), true, kDiscKexFailed);
    std::string kEnc = Writer().MpintFromBytes(*k).Take();
    std::string hash = ExchangeHash(*blob, qc, e->pub, kEnc);
    auto sig = EcdsaP256Sign(scfg.hostKey.get(), hash);
    if (!sig) return Fail(sig.error(), true, kDiscKexFailed);
    DeriveKeys(kEnc, hash);
    SendKex(Writer(kMsgKexEcdhReply).Str(*blob).Str(e->pub).Str(*sig).data());
    SendNewKeys();
  }

  void OnEcdhReply(std::string_view payload) {
    if (server || !ecdhSent || keysReady) return Fail(Err("unexpected key exchange message"));
    Reader r(payload.substr(1));
    std::string_view ks = r.Str(), qs = r.Str(), sig = r.Str();
    if (!r.done() || qs.size() != 32) return Fail(Err("malformed key exchange reply"), true, kDiscKexFailed);
    if (hostKeyBlob.empty()) {
      if (ccfg.checkHostKey) {
        if (auto e = ccfg.checkHostKey(ks, Md5Fingerprint(ks)); e) return Fail(e, true, kDiscHostKeyNotVerifiable);
      }
      hostKeyBlob.assign(ks);
    } else if (ks != hostKeyBlob) {
      return Fail(Err("host key changed during key exchange"), true, kDiscHostKeyNotVerifiable);
    }
    auto k = X25519Shared(eph.priv, qs);
    if (!k) return Fail(k.error(), true, kDiscKexFailed);
    std::string kEnc = Writer().MpintFromBytes(*k).Take();
    std::string hash = ExchangeHash(ks, eph.pub, qs, kEnc);
    if (auto e = EcdsaP256Verify(ks, hash, sig); e) return Fail(e, true, kDiscKexFailed);
    DeriveKeys(kEnc, hash);
    SendNewKeys();
  }

  void SendNewKeys() {
    SealRaw(Writer(kMsgNewKeys).data());
    if (server)
      out.SetCipher(cipherSC, keySC, ivSC);
    else
      out.SetCipher(cipherCS, keyCS, ivCS);
    if (strictKex) out.set_seq(0);
    newKeysSent = true;
    while (!deferred.empty() && !closed) {
      SealRaw(deferred.front());
      deferred.pop_front();
    }
    deferredBytes = 0;
    Flush();
    KexMaybeDone();
  }

  void OnNewKeys(std::string_view payload) {
    if (!keysReady || newKeysRecv || payload.size() != 1) return Fail(Err("unexpected new keys message"));
    if (server)
      in.SetCipher(cipherCS, keyCS, ivCS);
    else
      in.SetCipher(cipherSC, keySC, ivSC);
    if (strictKex) in.set_seq(0);
    newKeysRecv = true;
    KexMaybeDone();
  }

  void KexMaybeDone() {
    if (!newKeysSent || !newKeysRecv) return;
    kexInitSent = kexInitRecv = ecdhSent = keysReady = newKeysSent = newKeysRecv = ignoreNextKex = false;
    keyCS.clear();
    keySC.clear();
    eph = {};
    bytesSinceKex = 0;
    kexCount++;
    if (phase == Phase::Kex) {
      phase = Phase::Auth;
      if (!server) Send(Writer(kMsgServiceRequest).Str("ssh-userauth").Take());
    }
    Pump();
  }

  void MaybeRekey() {
    if (phase >= Phase::Auth && !kexInitSent && common->rekeyBytes && bytesSinceKex >= common->rekeyBytes)
      StartKex();
  }

  // ---- dispatch ----
  void Handle(std::string_view p) {
    if (p.empty()) return Fail(Err("empty packet"));
    std::uint8_t msg = static_cast<std::uint8_t>(p[0]);
    // The first exchange under strict rules: its own messages only.
    if (strictKex && phase == Phase::Kex && !newKeysRecv && msg != kMsgDisconnect && (msg < 20 || msg > 49))
      return Fail(Err("message " + std::to_string(msg) + " during the strict key exchange"), true, kDiscKexFailed);
    if (ignoreNextKex && msg >= 30 && msg <= 49) {
      ignoreNextKex = false;
      return;
    }
    switch (msg) {
      case kMsgDisconnect: {
        Reader r(p.substr(1));
        std::uint32_t reason = r.U32();
        std::string_view desc = r.Str();
        return Fail(
            zerr::Error::Closed("disconnected by peer (reason " + std::to_string(reason) + "): " + std::string(desc)),
            false);
      }
      case kMsgIgnore:
      case kMsgDebug:
      case kMsgUnimplemented:
        return;
      default:
        break;
    }
    // Between the peer's KEXINIT and its NEWKEYS only key-exchange messages.
    if (kexInitRecv && !newKeysRecv && (msg < 20 || msg > 49))
      return Fail(Err("message " + std::to_string(msg) + " during key exchange"));
    switch (msg) {
      case kMsgKexInit:
        return OnKexInit(p);
      case kMsgNewKeys:
        return OnNewKeys(p);
      case kMsgKexEcdhInit:
        return OnEcdhInit(p);
      case kMsgKexEcdhReply:
        return OnEcdhReply(p);
      default:
        break;
    }
    if (phase == Phase::Kex) return Fail(Err("message " + std::to_string(msg) + " before key exchange"));
    if (msg >= 20 && msg <= 49) return Fail(Err("unexpected key exchange message " + std::to_string(msg)));
    if (msg == kMsgServiceRequest || msg == kMsgServiceAccept || (msg >= 50 && msg <= 79)) {
      if (phase == Phase::Open) {
        if (msg >= 50) return;  // late login messages are ignored
        return Fail(Err("unexpected service message"));
      }
      return server ? HandleAuthServer(msg, p) : HandleAuthClient(msg, p);
    }
    if (msg >= 80 && msg <= 127) {
      if (phase != Phase::Open) return Fail(Err("message " + std::to_string(msg) + " before login"));
      return HandleConnection(msg, p);
    }
    Send(Writer(kMsgUnimplemented).U32(in.seq() - 1).Take());
  }

  // ---- login ----
  void HandleAuthServer(std::uint8_t msg, std::string_view p) {
    Reader r(p.substr(1));
    if (msg == kMsgServiceRequest) {
      std::string_view name = r.Str();
      if (!r.done() || name != "ssh-userauth" || serviceAccepted) return Fail(Err("unexpected service request"), true, 7);
      serviceAccepted = true;
      return Send(Writer(kMsgServiceAccept).Str(name).Take());
    }
    if (msg != kMsgUserauthRequest || !serviceAccepted) return Fail(Err("unexpected login message"));
    std::string_view user = r.Str(), service = r.Str(), method = r.Str();
    if (!r.ok()) return Fail(Err("malformed login request"));
    if (++authAttempts > scfg.maxAuthAttempts)
      return Fail(Err("too many authentication failures"), true, kDiscNoMoreAuthMethods);
    auto failure = [&] { Send(Writer(kMsgUserauthFailure).Str("password").Bool(false).Take()); };
    if (service != "ssh-connection" || method != "password") return failure();
    bool change = r.Bool();
    std::string_view pw = r.Str();
    if (!r.ok() || change) return failure();
    if (!scfg.password || !scfg.password(user, pw)) return failure();
    Send(Writer(kMsgUserauthSuccess).Take());
    EnterOpen();
  }

  void HandleAuthClient(std::uint8_t msg, std::string_view p) {
    switch (msg) {
      case kMsgServiceAccept:
        if (serviceAccepted) return Fail(Err("unexpected service accept"));
        serviceAccepted = true;
        return Send(Writer(kMsgUserauthRequest)
                        .Str(ccfg.user)
                        .Str("ssh-connection")
                        .Str("password")
                        .Bool(false)
                        .Str(ccfg.password)
                        .Take());
      case kMsgUserauthFailure:
        if (!serviceAccepted) return Fail(Err("unexpected login message"));
        return Fail(zerr::Error::Auth("ssh: unable to authenticate, attempted methods [password], no supported methods remain"),
                    true, kDiscNoMoreAuthMethods);
      case kMsgUserauthSuccess:
        if (!serviceAccepted) return Fail(Err("unexpected login message"));
        return EnterOpen();
      case kMsgUserauthBanner:
        return;
      default:
        return Fail(Err("unexpected login message " + std::to_string(msg)));
    }
  }

  void EnterOpen() {
    phase = Phase::Open;
    if (server && scfg.firstRequestTimeout.count() > 0) {
      firstReqTimer.emplace(ex, scfg.firstRequestTimeout);
      firstReqTimer->async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec && !self->gotRequest) self->Fail(Err("no global request in time"), true, kDiscByApplication);
      });
    }
    ReportReady({});
  }

  // ---- connection protocol ----
  ChannelBox* Find(std::uint32_t id) {
    auto it = chans.find(id);
    return it == chans.end() ? nullptr : it->second.get();
  }

  void HandleConnection(std::uint8_t msg, std::string_view p) {
    Reader r(p.substr(1));
    switch (msg) {
      case kMsgGlobalRequest: {
        std::string name(r.Str());
        bool want = r.Bool();
        std::string data(r.Rest());
        if (!r.ok()) return Fail(Err("malformed global request"));
        gotRequest = true;
        if (firstReqTimer) firstReqTimer->cancel();
        return OnGlobalRequest(std::move(name), want, std::move(data));
      }
      case kMsgRequestSuccess:
      case kMsgRequestFailure: {
        if (asked.empty()) return Fail(Err("request reply without a request"));
        auto f = std::move(asked.front());
        asked.pop_front();
        Post([f = std::move(f), ok = msg == kMsgRequestSuccess, d = std::string(r.Rest())]() mutable {
          f({}, ok, std::move(d));
        });
        return;
      }
      case kMsgChannelOpen: {
        std::string_view type = r.Str();
        std::uint32_t sender = r.U32(), window = r.U32(), maxp = r.U32();
        std::string_view target = r.Rest();
        if (!r.ok()) return Fail(Err("malformed channel open"));
        return OnChannelOpen(type, sender, window, maxp, target);
      }
      default:
        break;
    }
    std::uint32_t id = r.U32();
    if (!r.ok()) return Fail(Err("malformed channel message"));
    ChannelBox* b = Find(id);
    if (!b) return Fail(Err("message " + std::to_string(msg) + " for unknown channel " + std::to_string(id)));
    ChanState& c = b->st;
    if (msg == kMsgChannelOpenConfirmation || msg == kMsgChannelOpenFailure) {
      if (c.st != ChanState::St::Opening) return Fail(Err("open answer for a channel not opening"));
      if (msg == kMsgChannelOpenConfirmation) {
        std::uint32_t rid = r.U32(), window = r.U32(), maxp = r.U32();
        if (!r.ok() || maxp == 0) return Fail(Err("malformed channel open confirmation"));
        c.st = ChanState::St::Open;
        c.remoteId = rid;
        c.remoteWindow = window;
        c.remoteMax = maxp;
        c.localWindow = common->windowSize;
        Post([f = std::move(c.openDone), ch = b->ch] { f(ch); });
        c.openDone = nullptr;
      } else {
        std::uint32_t reason = r.U32();
        std::string desc(r.Str());
        if (!r.ok()) return Fail(Err("malformed channel open failure"));
        Post([f = std::move(c.openDone), reason, desc] {
          f(zerr::Fail(Err(std::string("ssh: rejected: ") + OpenFailureName(reason) + " (" + desc + ")")));
        });
        chans.erase(id);
      }
      return;
    }
    if (c.st != ChanState::St::Open) return Fail(Err("message " + std::to_string(msg) + " for a channel not open"));
    switch (msg) {
      case kMsgChannelWindowAdjust: {
        std::uint32_t n = r.U32();
        if (!r.done()) return Fail(Err("malformed window adjust"));
        c.remoteWindow += n;
        if (c.remoteWindow > 0xffffffffull) return Fail(Err("channel window overflow"));
        if (!c.out.empty() && !c.inPump) {
          c.inPump = true;
          pump.push_back(id);
        }
        Pump();
        return;
      }
      case kMsgChannelData:
      case kMsgChannelExtendedData: {
        if (msg == kMsgChannelExtendedData) r.U32();
        std::string_view d = r.Str();
        if (!r.done()) return Fail(Err("malformed channel data"));
        if (d.size() > c.localWindow) return Fail(Err("channel data beyond the window"));
        if (d.size() > common->maxPacket) return Fail(Err("channel data larger than the maximum packet"));
        if (c.eofRecv || c.closeRecv) return Fail(Err("channel data after EOF"));
        c.localWindow -= static_cast<std::uint32_t>(d.size());
        if (msg == kMsgChannelExtendedData || c.closeSent) {
          c.consumed += static_cast<std::uint32_t>(d.size());
          MaybeAdjust(c);
          return;
        }
        // Packets join the last piece held (up to kJoinBelow), so what is
        // held costs about the window it fills and not a string per packet.
        if (!d.empty() && !c.in.empty() && c.in.back().size() < kJoinBelow)
          c.in.back().append(d);
        else if (!d.empty())
          c.in.emplace_back(d);
        DeliverRead(*b);
        return;
      }
      case kMsgChannelEof:
        c.eofRecv = true;
        DeliverRead(*b);
        return;
      case kMsgChannelClose: {
        c.closeRecv = true;
        FailWrites(c, Err("channel closed"));
        Gone(c, {});
        if (!c.closeSent) {
          c.closeSent = true;
          Send(Writer(kMsgChannelClose).U32(c.remoteId).Take());
        }
        DeliverRead(*b);
        MaybeForget(*b);
        return;
      }
      case kMsgChannelRequest: {
        r.Str();
        bool want = r.Bool();
        if (!r.ok()) return Fail(Err("malformed channel request"));
        if (want && !c.closeSent) Send(Writer(kMsgChannelFailure).U32(c.remoteId).Take());
        return;
      }
      case kMsgChannelSuccess:
      case kMsgChannelFailure:
        return;
      default:
        Send(Writer(kMsgUnimplemented).U32(in.seq() - 1).Take());
        return;
    }
  }

  std::size_t MaxRequests() const { return server ? scfg.maxPendingRequests : 64; }

  void OnGlobalRequest(std::string name, bool want, std::string data) {
    // Every request waits for its handler in memory, answered or not.
    if ((want && replies.size() >= MaxRequests()) || queuedRequests >= MaxRequests())
      return Fail(Err("too many unanswered requests"), true, kDiscByApplication);
    std::uint64_t idx = replyBase + replies.size();
    if (want) replies.emplace_back();
    Conn::Reply reply = [w = weak_from_this(), want, idx](bool ok, std::string d) {
      auto self = w.lock();
      if (!self || !want) return;
      self->Post([self, idx, ok, d = std::move(d)]() mutable { self->SetReply(idx, ok, std::move(d)); });
    };
    GlobalRequest g{std::move(name), want, std::move(data)};
    if (h.onRequest) {
      ++queuedRequests;
      Post([self = shared_from_this(), f = h.onRequest, g = std::move(g), reply = std::move(reply)]() mutable {
        --self->queuedRequests;
        f(std::move(g), reply);
      });
    } else {
      reply(g.name == "ping", "");
    }
  }

  void SetReply(std::uint64_t idx, bool ok, std::string d) {
    if (closed || idx < replyBase || idx >= replyBase + replies.size()) return;
    auto& slot = replies[idx - replyBase];
    if (slot) return;
    slot.emplace(ok, std::move(d));
    while (!replies.empty() && replies.front()) {
      auto [rok, rd] = std::move(*replies.front());
      replies.pop_front();
      replyBase++;
      Send(Writer(rok ? kMsgRequestSuccess : kMsgRequestFailure).Raw(rd).Take());
    }
  }

  void OnChannelOpen(std::string_view type, std::uint32_t sender, std::uint32_t window, std::uint32_t maxp,
                     std::string_view target) {
    auto refuse = [&](std::uint32_t reason, std::string_view text) {
      Send(Writer(kMsgChannelOpenFailure).U32(sender).U32(reason).Str(text).Str("").Take());
    };
    if (type != kChannelType) return refuse(kUnknownChannelType, "unknown channel type");
    if (maxp == 0) return Fail(Err("channel open with a zero maximum packet"));
    if (!acceptFn && held.size() >= (server ? scfg.maxPendingOpens : 64))
      return refuse(kResourceShortage, "too many pending channel opens");
    std::uint32_t id = nextId++;
    auto ch = std::shared_ptr<Channel>(new Channel());
    ch->conn_ = weak_from_this();
    ch->target_.assign(target);
    ch->id_ = id;
    auto bp = std::make_shared<ChannelBox>();
    chans[id] = bp;
    ChannelBox& b = *bp;
    b.ch = ch;
    b.st.st = ChanState::St::Pending;
    b.st.remoteId = sender;
    b.st.remoteWindow = window;
    b.st.remoteMax = maxp;
    if (acceptFn)
      Post([f = acceptFn, ch] { f(ch); });
    else
      held.push_back(ch);
  }

  // ---- channels ----
  void FailWrites(ChanState& c, const zerr::Error& e) {
    for (auto& w : c.out)
      if (w.done) Post([f = std::move(w.done), e] { f(e); });
    c.out.clear();
  }

  void Gone(ChanState& c, const zerr::Error& e) {
    if (c.gone) Post([f = std::move(c.gone), e] { f(e); });
    c.gone = nullptr;
  }

  void ChanOnGone(const std::shared_ptr<Channel>& ch, Channel::Done done) {
    ChannelBox* b = Find(ch->id_);
    zerr::Error e = closed ? (IsEof(closeErr) ? Err("connection lost") : closeErr) : zerr::Error();
    if (!b || b->ch != ch || closed || b->st.closeRecv || b->st.closeSent) {
      Post([done = std::move(done), e] { done(e); });
      return;
    }
    b->st.gone = std::move(done);
  }

  void DeliverRead(ChannelBox& b) {
    ChanState& c = b.st;
    if (!c.reader) return;
    if (!c.in.empty()) {
      c.cur = std::make_shared<std::string>(std::move(c.in.front()));
      c.in.pop_front();
      Post([f = std::move(c.reader), cur = c.cur] { f({}, cur); });
    } else if (c.eofRecv || c.closeRecv) {
      Post([f = std::move(c.reader)] { f(zerr::Error::Eof(), nullptr); });
    } else if (c.err) {
      Post([f = std::move(c.reader), e = c.err] { f(e, nullptr); });
    } else if (c.closeSent) {
      Post([f = std::move(c.reader)] { f(Err("channel closed"), nullptr); });
    } else {
      return;
    }
    c.reader = nullptr;
  }

  // A channel closed both ways is dropped once its reader took all its data.
  void MaybeForget(ChannelBox& b) {
    if (!closed && b.st.closeRecv && b.st.closeSent && b.st.in.empty()) chans.erase(b.ch->id_);
  }

  void MaybeAdjust(ChanState& c) {
    if (closed || c.closeSent || c.consumed < common->windowSize / 2) return;
    Send(Writer(kMsgChannelWindowAdjust).U32(c.remoteId).U32(c.consumed).Take());
    c.localWindow += c.consumed;
    c.consumed = 0;
  }

  void Pump() {
    if (closed || KexBlocksSend() || phase != Phase::Open) return;
    std::size_t maxBody = std::min<std::size_t>(kMaxPacket - 1024, 256u << 10);
    while (outbuf.size() < kOutHigh && !pump.empty()) {
      std::uint32_t id = pump.front();
      pump.pop_front();
      ChannelBox* b = Find(id);
      if (!b) continue;
      ChanState& c = b->st;
      c.inPump = false;
      if (c.st != ChanState::St::Open || c.closeSent) continue;
      if (!c.out.empty() && c.remoteWindow > 0) {
        auto& w = c.out.front();
        std::size_t n = std::min<std::size_t>({w.data.size() - w.off, c.remoteWindow, c.remoteMax, maxBody});
        Writer head(kMsgChannelData);
        head.U32(c.remoteId).U32(static_cast<std::uint32_t>(n));
        SealRaw(head.data(), w.data.substr(w.off, n));
        w.off += n;
        c.remoteWindow -= n;
        if (w.off == w.data.size()) {
          if (w.done) Post([f = std::move(w.done)] { f({}); });
          c.out.pop_front();
        }
      }
      if (c.out.empty() && c.wantEof && !c.eofSent) {
        c.eofSent = true;
        SealRaw(Writer(kMsgChannelEof).U32(c.remoteId).data());
      }
      if (!c.out.empty() && c.remoteWindow > 0) {
        c.inPump = true;
        pump.push_back(id);
      }
    }
    MaybeRekey();
    Flush();
  }

  void Schedule(ChannelBox& b) {
    if (!b.st.inPump) {
      b.st.inPump = true;
      pump.push_back(b.ch->id_);
    }
    Pump();
  }

  void ChanAccept(const std::shared_ptr<Channel>& ch) {
    ChannelBox* b = Find(ch->id_);
    if (!b || b->st.st != ChanState::St::Pending) return;
    b->st.st = ChanState::St::Open;
    b->st.localWindow = common->windowSize;
    Send(Writer(kMsgChannelOpenConfirmation)
             .U32(b->st.remoteId)
             .U32(ch->id_)
             .U32(common->windowSize)
             .U32(common->maxPacket)
             .Take());
    Schedule(*b);
  }

  void ChanReject(const std::shared_ptr<Channel>& ch, std::uint32_t reason, const std::string& msg) {
    ChannelBox* b = Find(ch->id_);
    if (!b || b->st.st != ChanState::St::Pending) return;
    Send(Writer(kMsgChannelOpenFailure).U32(b->st.remoteId).U32(reason).Str(msg).Str("").Take());
    chans.erase(ch->id_);
  }

  void ChanRead(const std::shared_ptr<Channel>& ch, Channel::ReadOwnedDone done) {
    ChannelBox* b = Find(ch->id_);
    if (!b || b->ch != ch) {
      zerr::Error e = closed ? (IsEof(closeErr) ? Err("connection lost") : closeErr) : zerr::Error::Eof();
      Post([done = std::move(done), e] { done(e, nullptr); });
      return;
    }
    ChanState& c = b->st;
    if (c.cur) {
      c.consumed += static_cast<std::uint32_t>(c.cur->size());
      c.cur.reset();
      MaybeAdjust(c);
    }
    c.reader = std::move(done);
    DeliverRead(*b);
    MaybeForget(*b);
  }

  void ChanWrite(const std::shared_ptr<Channel>& ch, std::string_view data, Channel::Done done) {
    ChannelBox* b = Find(ch->id_);
    zerr::Error e;
    if (closed)
      e = closeErr;
    else if (!b || b->ch != ch)
      e = Err("channel closed");
    else if (b->st.st != ChanState::St::Open)
      e = Err("channel not open");
    else if (b->st.wantEof || b->st.closeSent)
      e = Err("write after close");
    if (e) {
      Post([done = std::move(done), e] { done(e); });
      return;
    }
    if (data.empty()) {
      Post([done = std::move(done)] { done({}); });
      return;
    }
    b->st.out.push_back({data, 0, std::move(done)});
    if (b->st.remoteWindow > 0) Schedule(*b);
  }

  void ChanCloseWrite(const std::shared_ptr<Channel>& ch) {
    ChannelBox* b = Find(ch->id_);
    if (!b || b->ch != ch || b->st.st != ChanState::St::Open || b->st.wantEof) return;
    b->st.wantEof = true;
    Schedule(*b);
  }

  void ChanClose(const std::shared_ptr<Channel>& ch) {
    ChannelBox* b = Find(ch->id_);
    if (!b || b->ch != ch) return;
    if (b->st.st == ChanState::St::Pending) return ChanReject(ch, kConnectFailed, "closed");
    ChanState& c = b->st;
    FailWrites(c, Err("channel closed"));
    Gone(c, {});
    c.in.clear();
    if (!c.closeSent) {
      c.closeSent = true;
      Send(Writer(kMsgChannelClose).U32(c.remoteId).Take());
    }
    DeliverRead(*b);
    MaybeForget(*b);
  }

  void OpenChannel(std::string target, std::function<void(zerr::Result<std::shared_ptr<Channel>>)> done) {
    if (closed || phase != Phase::Open) {
      zerr::Error e = closed ? closeErr : Err("not connected");
      Post([done = std::move(done), e] { done(zerr::Fail(e)); });
      return;
    }
    std::uint32_t id = nextId++;
    auto ch = std::shared_ptr<Channel>(new Channel());
    ch->conn_ = weak_from_this();
    ch->target_ = target;
    ch->id_ = id;
    auto bp = std::make_shared<ChannelBox>();
    chans[id] = bp;
    ChannelBox& b = *bp;
    b.ch = ch;
    b.st.openDone = std::move(done);
    Send(Writer(kMsgChannelOpen)
             .Str(kChannelType)
             .U32(id)
             .U32(common->windowSize)
             .U32(common->maxPacket)
             .Raw(target)
             .Take());
  }
};

// ---- Channel ----
void Channel::Accept() {
  if (auto c = conn_.lock()) c->Post([c, self = shared_from_this()] { c->ChanAccept(self); });
}
void Channel::Reject(std::uint32_t reason, std::string message) {
  if (auto c = conn_.lock())
    c->Post([c, self = shared_from_this(), reason, m = std::move(message)] { c->ChanReject(self, reason, m); });
}
void Channel::Read(ReadDone done) {
  // The view shows the shared data, which the channel holds until the
  // next read.
  ReadOwned([done = std::move(done)](zerr::Error e, std::shared_ptr<const std::string> d) {
    done(std::move(e), d ? std::string_view(*d) : std::string_view());
  });
}
void Channel::ReadOwned(ReadOwnedDone done) {
  auto c = conn_.lock();
  if (!c) return done(zerr::Error::Closed("connection closed"), nullptr);
  c->Post([c, self = shared_from_this(), done = std::move(done)]() mutable { c->ChanRead(self, std::move(done)); });
}
void Channel::Write(std::string_view data, Done done) {
  auto c = conn_.lock();
  if (!c) return done(zerr::Error::Closed("connection closed"));
  c->Post([c, self = shared_from_this(), data, done = std::move(done)]() mutable {
    c->ChanWrite(self, data, std::move(done));
  });
}
void Channel::CloseWrite() {
  if (auto c = conn_.lock()) c->Post([c, self = shared_from_this()] { c->ChanCloseWrite(self); });
}
void Channel::Close() {
  if (auto c = conn_.lock()) c->Post([c, self = shared_from_this()] { c->ChanClose(self); });
}
void Channel::OnGone(Done done) {
  auto c = conn_.lock();
  if (!c) return done(zerr::Error::Closed("connection closed"));
  c->Post([c, self = shared_from_this(), done = std::move(done)]() mutable { c->ChanOnGone(self, std::move(done)); });
}

// ---- Conn ----
std::shared_ptr<Conn> Conn::Server(std::shared_ptr<Stream> stream, ServerConfig cfg) {
  auto impl = std::make_shared<ConnImpl>();
  impl->server = true;
  impl->ex = stream->Executor();
  impl->stream = std::move(stream);
  impl->scfg = std::move(cfg);
  impl->common = &impl->scfg;
  return std::shared_ptr<Conn>(new Conn(std::move(impl)));
}

std::shared_ptr<Conn> Conn::Client(std::shared_ptr<Stream> stream, ClientConfig cfg) {
  auto impl = std::make_shared<ConnImpl>();
  impl->ex = stream->Executor();
  impl->stream = std::move(stream);
  impl->ccfg = std::move(cfg);
  impl->common = &impl->ccfg;
  return std::shared_ptr<Conn>(new Conn(std::move(impl)));
}

Conn::~Conn() { Close(); }

void Conn::Start(Handlers h) {
  impl_->Post([i = impl_, h = std::move(h)]() mutable {
    i->h = std::move(h);
    i->Start();
  });
}

void Conn::Request(std::string name, bool wantReply, std::string data,
                   std::function<void(zerr::Error, bool, std::string)> done) {
  impl_->Post([i = impl_, name = std::move(name), wantReply, data = std::move(data), done = std::move(done)]() mutable {
    if (i->closed || i->phase != ConnImpl::Phase::Open) {
      zerr::Error e = i->closed ? i->closeErr : Err("not connected");
      if (done) i->Post([done = std::move(done), e] { done(e, false, {}); });
      return;
    }
    i->Send(Writer(kMsgGlobalRequest).Str(name).Bool(wantReply).Raw(data).Take());
    if (i->closed) {
      // Sending it ended the connection.
      if (done) i->Post([done = std::move(done), e = i->closeErr] { done(e, false, {}); });
      return;
    }
    if (wantReply)
      i->asked.push_back(done ? std::move(done) : [](zerr::Error, bool, std::string) {});
    else if (done)
      i->Post([done = std::move(done)] { done({}, true, {}); });
  });
}

void Conn::Probe(std::string name, std::chrono::milliseconds wait) {
  impl_->Post([i = impl_, name = std::move(name), wait] {
    if (i->closed || i->phase != ConnImpl::Phase::Open) return;
    auto timer = std::make_shared<asio::steady_timer>(i->ex, wait);
    i->Send(Writer(kMsgGlobalRequest).Str(name).Bool(true).Take());
    if (i->closed) return;
    i->asked.push_back([timer](zerr::Error, bool, std::string) { timer->cancel(); });
    timer->async_wait([w = i->weak_from_this(), timer](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = w.lock()) self->Fail(Err("peer did not answer in time"), true, kDiscByApplication);
    });
  });
}

void Conn::OpenChannel(std::string target, std::function<void(zerr::Result<std::shared_ptr<Channel>>)> done) {
  impl_->Post([i = impl_, t = std::move(target), done = std::move(done)]() mutable {
    i->OpenChannel(std::move(t), std::move(done));
  });
}

void Conn::AcceptChannels(std::function<void(std::shared_ptr<Channel>)> accept) {
  impl_->Post([i = impl_, accept = std::move(accept)]() mutable {
    // An ended connection takes no more channels: keeping the function
    // could keep whatever it holds, the connection included, for good.
    if (i->closed) return;
    i->acceptFn = std::move(accept);
    for (auto& ch : i->held) i->Post([f = i->acceptFn, ch] { f(ch); });
    i->held.clear();
  });
}

void Conn::Rekey() {
  impl_->Post([i = impl_] {
    if (!i->closed && i->phase >= ConnImpl::Phase::Auth) i->StartKex();
  });
}

void Conn::Close() {
  impl_->Post([i = impl_] { i->Fail(zerr::Error::Closed("connection closed"), true, kDiscByApplication); });
}

boost::asio::any_io_executor Conn::Executor() const { return impl_->ex; }
std::string Conn::PeerIdent() const { return impl_->peerIdent; }
int Conn::KexCount() const { return impl_->kexCount; }

void Conn::InjectPacketForTest(std::string payload) {
  impl_->Post([i = impl_, p = std::move(payload)]() mutable { i->Send(std::move(p)); });
}

}  // namespace sshx
