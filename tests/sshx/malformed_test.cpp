// Malformed and out-of-place input ends the connection: the server reports
// why, sends what it can and closes; nothing crashes or grows.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "pkg/sshx/wire.h"
#include "tests/sshx/harness.h"

namespace sshxtest {
namespace {

// Reads until the peer closes; false when nothing ended within 20 s.
bool PeerCloses(tcp::socket& s) {
  timeval tv{20, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

std::string Clear(std::string payload, std::uint8_t pad = 4) {
  // A packet in the clear with the given padding (block size ignored when
  // the test wants a framing fault).
  std::uint32_t len = static_cast<std::uint32_t>(1 + payload.size() + pad);
  std::string p = sshx::Writer().U32(len).Byte(pad).Raw(payload).Take();
  p.append(pad, '\0');
  return p;
}

std::string Aligned(std::string payload) {
  std::size_t base = 4 + 1 + payload.size();
  std::uint8_t pad = static_cast<std::uint8_t>(8 - base % 8);
  if (pad < 4) pad += 8;
  return Clear(std::move(payload), pad);
}

// Raw bytes from a peer that speaks only the start of the protocol.
TEST(MalformedTest, RawInputEndsTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* err;
    bool halfClose = false;
  };
  const std::string id = "SSH-2.0-raw\r\n";
  std::string kexinitBadList = sshx::Writer(sshx::kMsgKexInit).Raw(std::string(16, 'c')).U32(0xffffff00u).Take();
  std::vector<Case> cases = {
      {"stream ends mid-packet", id + std::string("\0\0\x01\x0c\x06xxxx", 9), "EOF", true},
      {"stream ends mid-identification", "SSH-2.0-ra", "EOF", true},
      {"oversized packet length", id + std::string("\xff\xff\xff\xf0\x04", 5) + std::string(64, 'x'), "too large"},
      {"padding under 4", id + Clear(std::string("\x02xxxxxxx", 8), 3), "shorter than 4"},
      {"padding beyond packet", id + sshx::Writer().U32(12).Byte(200).Raw(std::string(11, 'x')).Take(),
       "beyond the packet"},
      {"oversized string in key exchange init", id + Aligned(kexinitBadList), "malformed key exchange init"},
      {"connection message before key exchange",
       id + Aligned(sshx::Writer(sshx::kMsgGlobalRequest).Str("ping").Bool(true).Take()), "before key exchange"},
      {"channel open before key exchange",
       id + Aligned(sshx::Writer(sshx::kMsgChannelOpen).Str("zyltunnel").U32(0).U32(1).U32(1).Take()),
       "before key exchange"},
      {"identification line too long", std::string(300, 'a'), "identification line too long"},
      {"too many lines before identification", [] {
         std::string s;
         for (int i = 0; i < 100; i++) s += "hello\r\n";
         return s;
       }(),
       "too many lines"},
      {"empty payload", id + Clear("", 11), "beyond the packet"},
  };
  Loop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::acceptor acc(loop.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket raw(loop.ioc), ss(asio::make_strand(loop.ioc));
    raw.connect(acc.local_endpoint());
    acc.accept(ss);
    Side server;
    server.conn = sshx::Conn::Server(sshx::TcpStream(std::move(ss)), TestServerConfig());
    server.Start();
    asio::write(raw, asio::buffer(c.bytes));
    if (c.halfClose) raw.shutdown(tcp::socket::shutdown_send);
    auto e = Wait(server.closedF);
    ASSERT_TRUE(e);
    EXPECT_NE(e->text().find(c.err), std::string::npos) << e->text();
    EXPECT_TRUE(PeerCloses(raw));
  }
}

// Wraps a stream; once armed, the next write goes out with its last byte
// (the tag of the last packet) flipped.
class FlipStream : public sshx::Stream {
 public:
  explicit FlipStream(std::shared_ptr<sshx::Stream> s) : s_(std::move(s)) {}
  boost::asio::any_io_executor Executor() override { return s_->Executor(); }
  void AsyncRead(ReadDone d) override { s_->AsyncRead(std::move(d)); }
  void AsyncWrite(std::string_view data, WriteDone d) override {
    if (armed.exchange(false) && !data.empty()) {
      auto copy = std::make_shared<std::string>(data);
      copy->back() ^= 0x40;
      return s_->AsyncWrite(*copy, [copy, d = std::move(d)](boost::system::error_code ec) { d(ec); });
    }
    s_->AsyncWrite(data, std::move(d));
  }
  void Close() override { s_->Close(); }
  std::atomic<bool> armed{false};

 private:
  std::shared_ptr<sshx::Stream> s_;
};

// Faults inside the encrypted connection, sent by a client of ours.
TEST(MalformedTest, EncryptedFaultsEndTheConnection) {
  struct Case {
    const char* name;
    std::string cipher;
    std::function<void(sshx::Conn&, FlipStream&)> act;
    const char* err;
    bool beforeLogin = false;
  };
  auto ping = [](sshx::Conn& c) { c.Request("ping", true, "", nullptr); };
  auto openThen = [](std::function<void(sshx::Conn&)> f) {
    return [f](sshx::Conn& c, FlipStream&) {
      std::promise<void> p;
      c.OpenChannel("x:1", [&](auto) { p.set_value(); });
      p.get_future().wait_for(std::chrono::seconds(20));
      f(c);
    };
  };
  std::vector<Case> cases = {
      {"bad tag (gcm)", "aes128-gcm@openssh.com",
       [ping](sshx::Conn& c, FlipStream& s) {
         s.armed = true;
         ping(c);
       },
       "message authentication code incorrect"},
      {"bad tag (chacha20-poly1305)", "chacha20-poly1305@openssh.com",
       [ping](sshx::Conn& c, FlipStream& s) {
         s.armed = true;
         ping(c);
       },
       "message authentication code incorrect"},
      {"window adjust past 2^32", "aes128-gcm@openssh.com", openThen([](sshx::Conn& c) {
         c.InjectPacketForTest(sshx::Writer(sshx::kMsgChannelWindowAdjust).U32(0).U32(0xfffffff0u).Take());
       }),
       "channel window overflow"},
      {"data beyond the window", "aes128-gcm@openssh.com", openThen([](sshx::Conn& c) {
         c.InjectPacketForTest(sshx::Writer(sshx::kMsgChannelData).U32(0).Str(std::string(5000, 'd')).Take());
       }),
       "beyond the window"},
      {"data string longer than the packet", "aes128-gcm@openssh.com", openThen([](sshx::Conn& c) {
         c.InjectPacketForTest(sshx::Writer(sshx::kMsgChannelData).U32(0).U32(100).Raw("short").Take());
       }),
       "malformed channel data"},
      {"data for an unknown channel", "aes128-gcm@openssh.com",
       [](sshx::Conn& c, FlipStream&) {
         c.InjectPacketForTest(sshx::Writer(sshx::kMsgChannelData).U32(77).Str("d").Take());
       },
       "unknown channel"},
      {"reply without a request", "aes128-gcm@openssh.com",
       [](sshx::Conn& c, FlipStream&) { c.InjectPacketForTest(sshx::Writer(sshx::kMsgRequestSuccess).Take()); },
       "without a request"},
      {"key exchange reply sent to the server", "aes128-gcm@openssh.com",
       [](sshx::Conn& c, FlipStream&) {
         c.InjectPacketForTest(sshx::Writer(sshx::kMsgKexEcdhReply).Str("k").Str("q").Str("s").Take());
       },
       "unexpected key exchange message"},
      {"connection message before login", "aes128-gcm@openssh.com",
       [](sshx::Conn& c, FlipStream&) {
         c.InjectPacketForTest(sshx::Writer(sshx::kMsgGlobalRequest).Str("config").Bool(true).Raw("{}").Take());
       },
       "before login", true},
  };
  Loop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cs, ss] = StreamPair(loop.ioc, Transport::Tcp);
    auto flip = std::make_shared<FlipStream>(cs);
    auto sc = TestServerConfig();
    sc.windowSize = 4096;
    Side server, client;
    server.conn = sshx::Conn::Server(ss, sc);
    server.conn->AcceptChannels([](std::shared_ptr<sshx::Channel> ch) { ch->Accept(); });
    auto cc = TestClientConfig();
    cc.ciphers = {c.cipher};
    if (c.beforeLogin) {
      // Sent from within the first key exchange (when the client looks at
      // the host key), it reaches the server before the login request can:
      // a login needs a round trip after the key exchange. Sent from the
      // test's thread instead, a slow thread could find the login done.
      cc.checkHostKey = [&](std::string_view, const std::string&) {
        c.act(*client.conn, *flip);
        return zerr::Error{};
      };
    }
    client.conn = sshx::Conn::Client(flip, cc);
    server.Start();
    client.Start();
    if (!c.beforeLogin) {
      auto r = Wait(client.readyF);
      ASSERT_TRUE(r && r->ok());
      c.act(*client.conn, *flip);
    }
    auto e = Wait(server.closedF);
    ASSERT_TRUE(e);
    EXPECT_NE(e->text().find(c.err), std::string::npos) << e->text();
    auto ce = Wait(client.closedF);
    ASSERT_TRUE(ce);
    EXPECT_TRUE(*ce);
  }
}

// Login attempts are bounded: a client that keeps trying is dropped.
TEST(MalformedTest, LoginAttemptsBounded) {
  // The injected service request and login attempts are held until the
  // client's first key exchange ends and then leave together. When the
  // client learns of the server's NEWKEYS before sending its own, its own
  // service request leaves first and the injected one is refused as a second
  // one; and when the client's own login fails first, it ends the connection
  // itself, dropping what it still held. Such a run says nothing about the
  // bound, so it is run again.
  std::string text;
  for (int run = 0; run < 8; ++run) {
    Loop loop;
    auto [cs, ss] = StreamPair(loop.ioc, Transport::Tcp);
    auto sc = TestServerConfig();
    sc.maxAuthAttempts = 3;
    Side server, client;
    server.conn = sshx::Conn::Server(ss, sc);
    client.conn = sshx::Conn::Client(cs, TestClientConfig("u", "wrong"));
    server.Start();
    client.Start();
    // Queued from one handler on the connection's own thread, so they leave
    // together: injected one by one from here, a slow test thread could let
    // the client's own failed login end the connection before the last of
    // them is queued.
    auto conn = client.conn;
    boost::asio::post(conn->Executor(), [conn] {
      conn->InjectPacketForTest(sshx::Writer(sshx::kMsgServiceRequest).Str("ssh-userauth").Take());
      for (int i = 0; i < 5; i++)
        conn->InjectPacketForTest(
            sshx::Writer(sshx::kMsgUserauthRequest).Str("u").Str("ssh-connection").Str("none").Take());
    });
    auto e = Wait(server.closedF);
    ASSERT_TRUE(e);
    text = e->text();
    if (text.find("unexpected service request") == std::string::npos &&
        text.find("disconnected by peer") == std::string::npos)
      break;
  }
  EXPECT_NE(text.find("too many authentication failures"), std::string::npos) << text;
}

}  // namespace
}  // namespace sshxtest
