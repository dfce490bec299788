// Our client against our server over loopback TCP and a loopback websocket.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <mutex>

#include "pkg/sshx/crypto.h"
#include "pkg/sshx/wire.h"
#include "tests/sshx/harness.h"

namespace sshxtest {
namespace {

using sshx::Channel;

// Echoes a channel's data back, then ends it.
void Echo(std::shared_ptr<Channel> ch) {
  ch->Read([ch](zerr::Error e, std::string_view v) {
    if (e) {
      ch->CloseWrite();
      ch->Close();
      return;
    }
    ch->Write(v, [ch](zerr::Error werr) {
      if (!werr) Echo(ch);
    });
  });
}

// Reads a channel to its end.
void ReadAll(std::shared_ptr<Channel> ch, std::shared_ptr<std::string> acc,
             std::function<void(zerr::Error, std::string)> done) {
  ch->Read([ch, acc, done](zerr::Error e, std::string_view v) {
    if (e) return done(sshx::IsEof(e) ? zerr::Error() : e, std::move(*acc));
    acc->append(v);
    ReadAll(ch, acc, done);
  });
}

zerr::Result<std::shared_ptr<Channel>> Open(sshx::Conn& c, std::string target) {
  std::promise<zerr::Result<std::shared_ptr<Channel>>> p;
  auto f = p.get_future();
  c.OpenChannel(std::move(target), [&p](zerr::Result<std::shared_ptr<Channel>> r) { p.set_value(std::move(r)); });
  auto r = Wait(f);
  if (!r) return zerr::Fail(zerr::Error::Msg("timed out"));
  return std::move(*r);
}

struct Answer {
  zerr::Error err;
  bool ok = false;
  std::string data;
};

std::future<Answer> Ask(sshx::Conn& c, std::string name, std::string data) {
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  c.Request(std::move(name), true, std::move(data),
            [p](zerr::Error e, bool ok, std::string d) { p->set_value({e, ok, std::move(d)}); });
  return f;
}

int KexCount(sshx::Conn& c) {
  std::promise<int> p;
  auto f = p.get_future();
  asio::post(c.Executor(), [&] { p.set_value(c.KexCount()); });
  return f.get();
}

class SessionTest : public ::testing::TestWithParam<Transport> {
 protected:
  Loop loop;
};

// Login, identification lines, and global requests: the "config" data and
// reply text travel raw, replies come back in request order even when the
// server answers a later request first, "ping" succeeds, others fail.
TEST_P(SessionTest, GlobalRequestsAnsweredInOrder) {
  std::mutex mu;
  sshx::Conn::Reply configReply;
  std::string configData;
  auto onRequest = [&](sshx::GlobalRequest g, sshx::Conn::Reply reply) {
    std::lock_guard l(mu);
    if (g.name == "config") {
      configData = g.data;
      configReply = reply;
    } else if (g.name == "ping") {
      reply(true, "");
      configReply(false, "server: invalid token");
    } else {
      reply(false, "");
    }
  };
  Session s(loop.ioc, GetParam(), TestServerConfig(), TestClientConfig(), onRequest);
  auto cr = Wait(s.client.readyF);
  ASSERT_TRUE(cr && cr->ok()) << (cr ? cr->text() : "");
  auto sr = Wait(s.server.readyF);
  ASSERT_TRUE(sr && sr->ok());
  std::string json = "{\"Version\":\"3\",\"Remotes\":[]}";
  auto a1 = Ask(*s.client.conn, "config", json);
  auto a2 = Ask(*s.client.conn, "ping", "");
  auto a3 = Ask(*s.client.conn, "tcpip-forward", "x");
  auto r1 = Wait(a1), r2 = Wait(a2), r3 = Wait(a3);
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_FALSE(r1->ok);
  EXPECT_EQ(r1->data, "server: invalid token");
  EXPECT_TRUE(r2->ok);
  EXPECT_EQ(r2->data, "");
  EXPECT_FALSE(r3->ok);
  EXPECT_EQ(configData, json);
  EXPECT_EQ(s.client.conn->PeerIdent(), "SSH-zyltunnel-v3-server");
  EXPECT_EQ(s.server.conn->PeerIdent(), "SSH-zyltunnel-v3-client");
  s.client.conn->Close();
  auto sc = Wait(s.server.closedF);
  ASSERT_TRUE(sc);
  EXPECT_TRUE(*sc);
}

// Many channels at once, each echoing its own data; the target travels as
// the bare open data; a refused open carries reason and text.
TEST_P(SessionTest, ManyChannelsAtOnce) {
  Session s(loop.ioc, GetParam(), TestServerConfig(), TestClientConfig());
  ASSERT_TRUE(Wait(s.client.readyF).value_or(zerr::Error::Msg("x")).ok());
  std::mutex mu;
  std::vector<std::string> targets;
  s.server.conn->AcceptChannels([&](std::shared_ptr<Channel> ch) {
    {
      std::lock_guard l(mu);
      targets.push_back(ch->target());
    }
    if (ch->target() == "socks") return ch->Reject(sshx::kAdministrativelyProhibited, "SOCKS5 is not enabled on the server");
    ch->Accept();
    Echo(ch);
  });
  auto refused = Open(*s.client.conn, "socks");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("administratively prohibited (SOCKS5 is not enabled on the server)"),
            std::string::npos)
      << refused.error().text();

  constexpr int kChannels = 200;
  std::vector<std::future<std::string>> got;
  std::vector<std::shared_ptr<std::string>> sent;
  for (int i = 0; i < kChannels; i++) {
    auto data = std::make_shared<std::string>((i % 7 + 1) * 37000, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(data->data()), static_cast<int>(data->size()));
    sent.push_back(data);
    auto p = std::make_shared<std::promise<std::string>>();
    got.push_back(p->get_future());
    s.client.conn->OpenChannel("10.0.0." + std::to_string(i) + ":80",
                               [data, p](const zerr::Result<std::shared_ptr<Channel>>& r) {
                                 if (!r) return p->set_value("open failed: " + r.error().text());
                                 auto ch = *r;
                                 ch->Write(*data, [data](zerr::Error) {});
                                 ch->CloseWrite();
                                 ReadAll(ch, std::make_shared<std::string>(), [ch, p](zerr::Error e, std::string all) {
                                   ch->Close();
                                   p->set_value(e ? "read failed: " + e.text() : std::move(all));
                                 });
                               });
  }
  for (std::size_t i = 0; i < kChannels; i++) {
    auto r = Wait(got[i]);
    ASSERT_TRUE(r);
    std::size_t diff = 0;
    while (diff < r->size() && diff < sent[i]->size() && (*r)[diff] == (*sent[i])[diff]) diff++;
    EXPECT_TRUE(*r == *sent[i]) << "channel " << i << ": got " << r->size() << " bytes of " << sent[i]->size()
                                << ", first difference at " << diff;
  }
  std::lock_guard l(mu);
  EXPECT_EQ(targets.size(), kChannels + 1u);
  EXPECT_NE(std::find(targets.begin(), targets.end(), "10.0.0.7:80"), targets.end());
}

// 1 GiB through one channel arrives byte-identical while both sides start
// key exchanges in the middle of it (one forced, others by byte count).
TEST_P(SessionTest, OneGibThroughOneChannelAcrossRekeys) {
  auto sc = TestServerConfig();
  auto cc = TestClientConfig();
  cc.rekeyBytes = 400u << 20;
  sc.rekeyBytes = 0;
  Session s(loop.ioc, GetParam(), std::move(sc), std::move(cc));
  ASSERT_TRUE(Wait(s.client.readyF).value_or(zerr::Error::Msg("x")).ok());

  struct Sink {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::uint64_t total = 0;
    bool rekeyed = false;
    std::promise<std::pair<std::uint64_t, std::string>> done;
    ~Sink() { EVP_MD_CTX_free(md); }
  };
  auto sink = std::make_shared<Sink>();
  EVP_DigestInit_ex(sink->md, EVP_sha256(), nullptr);
  auto got = sink->done.get_future();
  std::weak_ptr<sshx::Conn> server = s.server.conn;
  s.server.conn->AcceptChannels([sink, server](std::shared_ptr<Channel> ch) {
    ch->Accept();
    auto readOn = std::make_shared<std::function<void()>>();
    *readOn = [ch, sink, server, readOn] {
      ch->Read([ch, sink, server, readOn](zerr::Error e, std::string_view v) {
        if (e) {
          std::string h(32, '\0');
          unsigned n = 0;
          EVP_DigestFinal_ex(sink->md, reinterpret_cast<unsigned char*>(h.data()), &n);
          sink->done.set_value({sink->total, h});
          ch->Close();
          *readOn = nullptr;
          return;
        }
        EVP_DigestUpdate(sink->md, v.data(), v.size());
        sink->total += v.size();
        if (!sink->rekeyed && sink->total > (300u << 20)) {
          sink->rekeyed = true;
          if (auto c = server.lock()) c->Rekey();
        }
        (*readOn)();
      });
    };
    (*readOn)();
  });

  auto opened = Open(*s.client.conn, "127.0.0.1:9");
  ASSERT_TRUE(opened);
  auto ch = *opened;
  constexpr int kBlocks = 1024;
  struct Source {
    std::string blk = std::string(1 << 20, '\0');
    int i = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Source() { EVP_MD_CTX_free(md); }
  };
  auto src = std::make_shared<Source>();
  RAND_bytes(reinterpret_cast<unsigned char*>(src->blk.data()), static_cast<int>(src->blk.size()));
  EVP_DigestInit_ex(src->md, EVP_sha256(), nullptr);
  auto next = std::make_shared<std::function<void(zerr::Error)>>();
  *next = [ch, src, next](zerr::Error e) {
    if (e || src->i == kBlocks) {
      ch->CloseWrite();
      *next = nullptr;
      return;
    }
    std::memcpy(src->blk.data(), &src->i, sizeof src->i);
    src->i++;
    EVP_DigestUpdate(src->md, src->blk.data(), src->blk.size());
    ch->Write(src->blk, *next);
  };
  (*next)({});
  auto r = Wait(got, 600);
  ASSERT_TRUE(r);
  std::string want(32, '\0');
  unsigned n = 0;
  EVP_DigestFinal_ex(src->md, reinterpret_cast<unsigned char*>(want.data()), &n);
  EXPECT_EQ(r->first, std::uint64_t{kBlocks} << 20);
  EXPECT_TRUE(r->second == want);
  EXPECT_GE(KexCount(*s.client.conn), 3);
  EXPECT_GE(KexCount(*s.server.conn), 3);
}

INSTANTIATE_TEST_SUITE_P(Transports, SessionTest, ::testing::Values(Transport::Tcp, Transport::Websocket),
                         [](const auto& param) { return param.param == Transport::Tcp ? "Tcp" : "Websocket"; });

class HandshakeTest : public ::testing::Test {
 protected:
  Loop loop;
};

// A refused login and a host key whose fingerprint does not match end the
// handshake with the texts that are logged; a refused login is told by its
// kind.
TEST_F(HandshakeTest, RefusedLoginAndFingerprintMismatch) {
  {
    Session s(loop.ioc, Transport::Tcp, TestServerConfig("u", "right"), TestClientConfig("u", "wrong"));
    auto r = Wait(s.client.readyF);
    ASSERT_TRUE(r);
    EXPECT_NE(r->text().find("unable to authenticate"), std::string::npos) << r->text();
    EXPECT_EQ(r->kind(), zerr::Kind::Auth) << r->text();
    ASSERT_TRUE(Wait(s.server.closedF));
  }
  auto sc = TestServerConfig();
  std::string fp = sshx::Md5Fingerprint(*sshx::EcdsaP256PublicBlob(sc.hostKey.get()));
  {
    auto cc = TestClientConfig();
    cc.checkHostKey = [](std::string_view, const std::string& got) {
      return sshx::CheckFingerprintPrefix("00:11:22", got);
    };
    Session s(loop.ioc, Transport::Tcp, sc, cc);
    auto r = Wait(s.client.readyF);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "Invalid fingerprint (" + fp + ")");
  }
  {
    auto cc = TestClientConfig();
    std::string seen;
    cc.checkHostKey = [&seen](std::string_view, const std::string& got) {
      seen = got;
      return sshx::CheckFingerprintPrefix(got.substr(0, 8), got);
    };
    Session s(loop.ioc, Transport::Tcp, sc, cc);
    auto r = Wait(s.client.readyF);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok()) << r->text();
    EXPECT_EQ(seen, fp);
  }
}

// Fixed X25519 keys whose shared secret starts with a zero byte, and one
// whose top bit is set: both mpint forms of K, with both ciphers.
TEST_F(HandshakeTest, SharedSecretEncodings) {
  std::string serverPriv(32, '\x11');
  auto serverPair = sshx::X25519Make(serverPriv);
  ASSERT_TRUE(serverPair);
  std::string zeroLead, highBit;
  for (int i = 0; i < 100000 && (zeroLead.empty() || highBit.empty()); i++) {
    std::string priv = sshx::Sha256({std::to_string(i)});
    auto pair = sshx::X25519Make(priv);
    auto k = sshx::X25519Shared(priv, serverPair->pub);
    ASSERT_TRUE(pair && k);
    if ((*k)[0] == 0 && zeroLead.empty()) zeroLead = priv;
    if ((static_cast<unsigned char>((*k)[0]) & 0x80) && highBit.empty()) highBit = priv;
  }
  ASSERT_FALSE(zeroLead.empty());
  ASSERT_FALSE(highBit.empty());
  for (const char* cipher : {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
    for (const auto& clientPriv : {zeroLead, highBit}) {
      auto sc = TestServerConfig();
      sc.kexPrivateKey = serverPriv;
      auto cc = TestClientConfig();
      cc.kexPrivateKey = clientPriv;
      cc.ciphers = {cipher};
      Session s(loop.ioc, Transport::Tcp, sc, cc);
      auto r = Wait(s.client.readyF);
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->ok()) << cipher << ": " << r->text();
      auto a = Ask(*s.client.conn, "ping", "");
      auto ar = Wait(a);
      ASSERT_TRUE(ar);
      EXPECT_TRUE(ar->ok);
    }
  }
}

// Opens that arrive before anyone accepts channels are held, up to the
// bound; beyond it they are refused; AcceptChannels then serves the held ones.
TEST_F(HandshakeTest, HeldOpensBounded) {
  auto sc = TestServerConfig();
  sc.maxPendingOpens = 2;
  Session s(loop.ioc, Transport::Tcp, sc, TestClientConfig());
  ASSERT_TRUE(Wait(s.client.readyF).value_or(zerr::Error::Msg("x")).ok());
  std::vector<std::future<zerr::Result<std::shared_ptr<Channel>>>> opens;
  for (int i = 0; i < 3; i++) {
    auto p = std::make_shared<std::promise<zerr::Result<std::shared_ptr<Channel>>>>();
    opens.push_back(p->get_future());
    s.client.conn->OpenChannel("h:" + std::to_string(i), [p](auto r) { p->set_value(std::move(r)); });
  }
  auto third = Wait(opens[2]);
  ASSERT_TRUE(third);
  ASSERT_FALSE(*third);
  EXPECT_NE(third->error().text().find("resource shortage"), std::string::npos) << third->error().text();
  s.server.conn->AcceptChannels([](std::shared_ptr<Channel> ch) {
    ch->Accept();
    Echo(ch);
  });
  for (std::size_t i = 0; i < 2; i++) {
    auto r = Wait(opens[i]);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  }
}

// Extended data is dropped, requests on a channel are refused, and the
// channel goes on.
TEST_F(HandshakeTest, ExtendedDataDroppedChannelRequestsRefused) {
  Session s(loop.ioc, Transport::Tcp, TestServerConfig(), TestClientConfig());
  ASSERT_TRUE(Wait(s.client.readyF).value_or(zerr::Error::Msg("x")).ok());
  s.server.conn->AcceptChannels([](std::shared_ptr<Channel> ch) {
    ch->Accept();
    Echo(ch);
  });
  auto ch = Open(*s.client.conn, "a:1");
  ASSERT_TRUE(ch);
  // The server numbers its first channel 0.
  s.client.conn->InjectPacketForTest(sshx::Writer(sshx::kMsgChannelExtendedData).U32(0).U32(1).Str("junk").Take());
  s.client.conn->InjectPacketForTest(
      sshx::Writer(sshx::kMsgChannelRequest).U32(0).Str("exec").Bool(true).Str("ls").Take());
  (*ch)->Write("hello", [](zerr::Error) {});
  (*ch)->CloseWrite();
  std::promise<std::string> p;
  auto f = p.get_future();
  ReadAll(*ch, std::make_shared<std::string>(), [&p](zerr::Error e, std::string all) {
    p.set_value(e ? "error: " + e.text() : all);
  });
  auto r = Wait(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "hello");
}

// Without a global request in time after login the server hangs up.
TEST_F(HandshakeTest, FirstRequestTimeout) {
  auto sc = TestServerConfig();
  sc.firstRequestTimeout = std::chrono::milliseconds(200);
  Session s(loop.ioc, Transport::Tcp, sc, TestClientConfig());
  ASSERT_TRUE(Wait(s.client.readyF).value_or(zerr::Error::Msg("x")).ok());
  auto r = Wait(s.server.closedF);
  ASSERT_TRUE(r);
  EXPECT_NE(r->text().find("no global request"), std::string::npos) << r->text();
  ASSERT_TRUE(Wait(s.client.closedF));
}

// Passes bytes through until stalled; from then on reads wait until Close.
class StallStream : public sshx::Stream {
 public:
  explicit StallStream(std::shared_ptr<sshx::Stream> s) : s_(std::move(s)) {}
  boost::asio::any_io_executor Executor() override { return s_->Executor(); }
  void AsyncRead(ReadDone d) override {
    if (stalled) {
      held_ = std::move(d);
      return;
    }
    s_->AsyncRead(std::move(d));
  }
  void AsyncWrite(std::string_view data, WriteDone d) override { s_->AsyncWrite(data, std::move(d)); }
  void Close() override {
    s_->Close();
    if (held_) asio::post(Executor(), [d = std::move(held_)] { d(asio::error::operation_aborted, {}); });
    held_ = nullptr;
  }
  std::atomic<bool> stalled{false};

 private:
  std::shared_ptr<sshx::Stream> s_;
  ReadDone held_;
};

// The end of data and a closed connection are told by the error's kind:
// the same texts made elsewhere (a peer's message, a wrapped error) are
// neither.
TEST(ErrorKindTest, EndsToldByKindNotText) {
  struct Case {
    const char* name;
    zerr::Error err;
    bool eof, closed;
  } cases[] = {
      {"end of data", zerr::Error::Eof(), true, false},
      {"closed", zerr::Error::Closed("connection closed"), false, true},
      {"text EOF", zerr::Error::Msg("EOF"), false, false},
      {"text connection closed", zerr::Error::Msg("connection closed"), false, false},
      {"text disconnected", zerr::Error::Msg("disconnected by peer (reason 11): "), false, false},
      {"wrapped end", zerr::Error::Eof().Wrap("read"), false, false},
      {"success", zerr::Error(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sshx::IsEof(c.err), c.eof) << c.name;
    EXPECT_EQ(sshx::IsClosed(c.err), c.closed) << c.name;
  }
  EXPECT_EQ(zerr::Error::Eof().text(), "EOF");
}

// Calls made around the end of a connection still get their answer: a
// write on a channel of a connection that has ended, and a request whose
// own sending finds the peer not taking its messages.
TEST_F(HandshakeTest, CallsAroundTheEndAreAnswered) {
  {
    Session s(loop.ioc, Transport::Tcp, TestServerConfig(), TestClientConfig());
    ASSERT_TRUE(Wait(s.client.readyF).value_or(zerr::Error::Msg("x")).ok());
    s.server.conn->AcceptChannels([](std::shared_ptr<Channel> ch) { ch->Accept(); });
    auto ch = Open(*s.client.conn, "a:1");
    ASSERT_TRUE(ch);
    s.server.conn->Close();
    auto end = Wait(s.client.closedF);
    ASSERT_TRUE(end);
    // The peer's goodbye ends the connection by its kind, whatever its text.
    EXPECT_TRUE(sshx::IsClosed(*end)) << end->text();
    EXPECT_FALSE(sshx::IsEof(*end)) << end->text();
    std::promise<zerr::Error> p;
    auto f = p.get_future();
    (*ch)->Write("late", [&p](zerr::Error e) { p.set_value(e); });
    auto e = Wait(f, 10);
    ASSERT_TRUE(e);
    EXPECT_TRUE(*e);
    EXPECT_TRUE(sshx::IsClosed(*e)) << e->text();
  }
  {
    auto [cs, ss] = StreamPair(loop.ioc, Transport::Tcp);
    auto stall = std::make_shared<StallStream>(ss);
    Side server, client;
    server.conn = sshx::Conn::Server(stall, TestServerConfig());
    client.conn = sshx::Conn::Client(cs, TestClientConfig());
    server.Start();
    client.Start();
    ASSERT_TRUE(Wait(client.readyF).value_or(zerr::Error::Msg("x")).ok());
    stall->stalled = true;
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < 160; i++) answers.push_back(Ask(*client.conn, "big", std::string(200 << 10, 'r')));
    for (auto& f : answers) {
      auto a = Wait(f, 10);
      ASSERT_TRUE(a);
      EXPECT_TRUE(a->err);
    }
    ASSERT_TRUE(Wait(client.closedF));
    server.conn->Close();
    ASSERT_TRUE(Wait(server.closedF));
    // The server may still wait on its goodbye: end the held read now.
    std::promise<void> p;
    auto f = p.get_future();
    asio::post(stall->Executor(), [&p, stall] {
      stall->Close();
      p.set_value();
    });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

// A connection that has ended lets go of an accept function handed to it
// afterwards, which may hold the connection itself.
TEST_F(HandshakeTest, AcceptAfterTheEndDoesNotKeepTheConnection) {
  std::weak_ptr<sshx::Conn> gone;
  asio::any_io_executor ex;
  {
    Session s(loop.ioc, Transport::Tcp, TestServerConfig(), TestClientConfig());
    ASSERT_TRUE(Wait(s.client.readyF).value_or(zerr::Error::Msg("x")).ok());
    s.server.conn->Close();
    ASSERT_TRUE(Wait(s.server.closedF));
    ASSERT_TRUE(Wait(s.client.closedF));
    s.server.conn->AcceptChannels([c = s.server.conn](std::shared_ptr<Channel>) {});
    gone = s.server.conn;
    ex = s.server.conn->Executor();
  }
  // Twice round the connection's executor: the accept call, then what it
  // let go of.
  for (int i = 0; i < 2; i++) {
    std::promise<void> p;
    auto f = p.get_future();
    asio::post(ex, [&p] { p.set_value(); });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_TRUE(gone.expired());
}

// Data a channel holds for a reader that does not read costs about the
// window it grants, also when the peer sends it one byte per packet.
TEST_F(HandshakeTest, TinyPacketsHeldWithinTheWindow) {
  constexpr std::uint32_t kWindow = 1u << 20;
  auto sc = TestServerConfig();
  sc.windowSize = kWindow;
  Session s(loop.ioc, Transport::Tcp, sc, TestClientConfig());
  ASSERT_TRUE(Wait(s.client.readyF).value_or(zerr::Error::Msg("x")).ok());
  std::promise<std::shared_ptr<Channel>> accepted;
  auto af = accepted.get_future();
  s.server.conn->AcceptChannels([&accepted](std::shared_ptr<Channel> ch) {
    ch->Accept();
    accepted.set_value(ch);
  });
  auto ch = Open(*s.client.conn, "a:1");
  ASSERT_TRUE(ch);
  auto held = Wait(af);
  ASSERT_TRUE(held);
  // Answered once everything sent before it was taken in.
  auto settle = [&] {
    auto a = Ask(*s.client.conn, "ping", "");
    auto r = Wait(a);
    return r && !r->err;
  };
  ASSERT_TRUE(settle());
  std::size_t before = mallinfo2().uordblks;
  constexpr std::uint32_t kBatch = 4096;
  for (std::uint32_t sent = 0; sent < kWindow; sent += kBatch) {
    // The server numbers its first channel 0.
    for (std::uint32_t i = 0; i < kBatch; i++)
      s.client.conn->InjectPacketForTest(sshx::Writer(sshx::kMsgChannelData).U32(0).Str("b").Take());
    ASSERT_TRUE(settle());
  }
  std::size_t grown = mallinfo2().uordblks - before;
  EXPECT_LT(grown, 8 * std::size_t{kWindow});
  std::promise<std::size_t> p;
  auto f = p.get_future();
  (*held)->Read([&p](zerr::Error e, std::string_view v) { p.set_value(e ? 0 : v.size()); });
  auto n = Wait(f);
  ASSERT_TRUE(n);
  EXPECT_GT(*n, 0u);
}

}  // namespace
}  // namespace sshxtest
