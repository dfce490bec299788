// The tunnel server against a test client made of the SSH layer over a
// loopback websocket: admission and its refusals, forward, reverse and
// SOCKS channels, the address rules on each channel, and the plain HTTP
// side. Tokens come from the local identity provider.
#include "pkg/zyltunnel/server/server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "pkg/sshx/conn.h"
#include "pkg/sshx/ws_stream.h"
#include "pkg/zyltunnel/server/sshbridge.h"
#include "pkg/zyltunnel/share/remote.h"
#include "pkg/zyltunnel/share/testnet.h"
#include "tests/idpsupport/local_idp.h"
#include "tests/support/ioloop.h"
#include "tests/support/nothreads.h"
#include "tests/support/sanitizer.h"

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using namespace share::testnet;

constexpr const char* kAud = "https://tunnel.test/api/v1";
constexpr const char* kNs = "https://tunnel.test";

using Loop = testsupport::IoLoop;

template <class T>
std::optional<T> WaitFor(std::future<T>& f, int secs = 30) {
  if (f.wait_for(std::chrono::seconds(secs)) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// One tunnel client: a websocket to the server, SSH inside.
struct Client {
  Loop loop;
  // Stands between the SSH layer and the websocket when set.
  std::function<std::shared_ptr<sshx::Stream>(std::shared_ptr<sshx::Stream>)> wrap;
  std::shared_ptr<sshx::Conn> conn;
  std::shared_ptr<std::promise<zerr::Error>> closed = std::make_shared<std::promise<zerr::Error>>();
  std::future<zerr::Error> closedF = closed->get_future();

  // Dials and logs in; the error of the handshake or login, if any.
  zerr::Error Dial(int port, std::string user = "alice", std::string pass = "pw",
                   std::function<void(std::shared_ptr<sshx::Channel>)> onChannel = nullptr) {
    tcp::socket s(asio::make_strand(loop.ioc));
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (ec) return zerr::Error::Msg(ec.message());
    auto w = std::make_unique<ws::stream<beast::tcp_stream>>(beast::tcp_stream(std::move(s)));
    w->set_option(ws::stream_base::decorator(
        [](ws::request_type& r) { r.set(beast::http::field::sec_websocket_protocol, "zyltunnel-v3"); }));
    w->handshake("127.0.0.1:" + std::to_string(port), "/", ec);
    if (ec) return zerr::Error::Msg(ec.message());
    sshx::ClientConfig cc;
    cc.user = std::move(user);
    cc.password = std::move(pass);
    auto stream = sshx::WebsocketStream(std::move(w));
    if (wrap) stream = wrap(std::move(stream));
    conn = sshx::Conn::Client(std::move(stream), cc);
    auto ready = std::make_shared<std::promise<zerr::Error>>();
    auto readyF = ready->get_future();
    sshx::Conn::Handlers h;
    h.onReady = [ready](zerr::Error e) { ready->set_value(std::move(e)); };
    h.onClosed = [c = closed](zerr::Error e) { c->set_value(std::move(e)); };
    conn->Start(std::move(h));
    if (onChannel) conn->AcceptChannels(std::move(onChannel));
    auto r = WaitFor(readyF);
    return r ? *r : zerr::Error::Msg("handshake timed out");
  }

  struct Answer {
    bool ok = false;
    std::string data;
    zerr::Error err;
  };
  Answer Request(std::string name, std::string data) {
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    conn->Request(std::move(name), true, std::move(data),
                  [p](zerr::Error e, bool ok, std::string d) { p->set_value({ok, std::move(d), std::move(e)}); });
    auto a = WaitFor(f);
    return a ? *a : Answer{false, "", zerr::Error::Msg("no answer")};
  }

  zerr::Result<std::shared_ptr<share::Stream>> Open(std::string target) {
    return ConnOpener(conn).OpenChannel("zyltunnel", target);
  }

  bool ClosedWithin(int secs) { return closedF.wait_for(std::chrono::seconds(secs)) == std::future_status::ready; }
};

// Sends data through a stream and reads it back, byte for byte.
void EchoThrough(share::Stream& s, std::size_t bytes) {
  std::string block(1 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : block) c = static_cast<char>(rng());
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < bytes; sent += block.size()) {
      auto n = std::min(block.size(), bytes - sent);
      if (s.Write(std::string_view(block).substr(0, n))) return;
    }
  });
  std::vector<char> buf(64 << 10);
  std::size_t got = 0;
  bool same = true;
  while (got < bytes) {
    auto r = s.Read(buf.data(), buf.size());
    if (!r || *r == 0) break;
    for (std::size_t i = 0; i < *r; ++i) same &= buf[i] == block[(got + i) % block.size()];
    got += *r;
  }
  writer.join();
  EXPECT_EQ(got, bytes);
  EXPECT_TRUE(same) << "bytes changed on the way";
}

class TunnelServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string t = (std::filesystem::temp_directory_path() / "tunsrv_XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    idp_ = idpsupport::LocalIdp::Start(ZYLIDP_BIN, dir_ + "/idp").release();
    ASSERT_NE(idp_, nullptr);
    idtoken::Configure(idp_->SettingsFor(kAud, kNs));
  }
  static void TearDownTestSuite() {
    delete idp_;
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { ::unsetenv("ZYLVANTA_VPN"); }

  static std::string Token(std::optional<nlohmann::json> sub) {
    auto o = idp_->Valid(kAud);
    if (sub && sub->is_string()) o.sub = sub->get<std::string>();
    else if (sub) o.claims["sub"] = *sub;
    else o.sub.reset();
    return idp_->Mint(o);
  }
  static std::string Wire(std::vector<std::string> remotes, std::string token) {
    share::Config c{.Version = std::string(share::kBuildVersion), .ZylToken = std::move(token)};
    for (auto& r : remotes) c.Remotes.push_back(*share::DecodeRemote(r));
    return share::EncodeConfig(c);
  }
  // A server on a loopback port; alice may reach only what rules allow.
  std::unique_ptr<Server> Make(Config c, std::vector<std::string> rules = {}) {
    std::string file = dir_ + "/users.json";
    nlohmann::json users = nlohmann::json::object();
    users["alice:pw"] = rules;
    std::ofstream(file) << users.dump();
    c.AuthFile = file;
    auto s = Server::NewServer(c);
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return nullptr;
    EXPECT_FALSE((*s)->Start("127.0.0.1", "0"));
    return std::move(*s);
  }

  static inline std::string dir_;
  static inline idpsupport::LocalIdp* idp_ = nullptr;
};

TEST_F(TunnelServer, RefusesAdmissionWithItsReasonAndClosesTheSession) {
  EchoServer echo;
  const std::string allowed = echo.target();
  int taken = 0;
  int busy = Listen(&taken);
  struct Case {
    const char* name;
    bool reverseOk;
    std::string request;
    std::vector<std::string> remotes;
    std::optional<nlohmann::json> sub;
    bool badToken;
    std::string want;  // the failure data
  } cases[] = {
      {"first request not config", true, "ping", {allowed}, "auth0|alice", false, "server: expecting config request"},
      {"config not JSON", true, "config", {}, "auth0|alice", false, "server: invalid config"},
      {"token not valid", true, "config", {allowed}, "auth0|alice", true, "server: invalid token"},
      {"token without sub", true, "config", {allowed}, std::nullopt, false, "server: invalid token"},
      {"sub without a bar", true, "config", {allowed}, "alice", false, "server: invalid token"},
      {"sub not text", true, "config", {allowed}, nlohmann::json(5), false, "server: invalid token"},
      {"sub with an empty id", true, "config", {allowed}, "auth0|", false, "server: invalid token"},
      {"unknown user", true, "config", {allowed}, "auth0|mallory", false, "server: invalid user mallory"},
      {"reverse not enabled", false, "config", {"R:127.0.0.1:1:" + allowed}, "auth0|alice", false,
       "server: Reverse port forwaring not enabled on server"},
      {"remote not allowed", true, "config", {allowed, "127.0.0.1:1"}, "auth0|alice", false,
       "server: access to '127.0.0.1:1' denied"},
      {"socks not allowed", true, "config", {"socks"}, "auth0|alice", false, "server: access to ':' denied"},
      {"reverse port taken", true, "config", {"R:127.0.0.1:" + std::to_string(taken) + ":" + allowed},
       "auth0|alice", false, "*"},
  };
  for (const auto& c : cases) {
    auto srv = Make({.Socks5 = true, .Reverse = c.reverseOk}, {"^" + allowed + "$", "^R:127\\.0\\.0\\.1:"});
    ASSERT_TRUE(srv);
    Client cl;
    ASSERT_FALSE(cl.Dial(srv->Port())) << c.name;
    std::string data = c.name == std::string("config not JSON") ? "{nope" : Wire(c.remotes, Token(c.sub));
    if (c.badToken) data = Wire(c.remotes, "eyJ.e30.x");
    auto a = cl.Request(c.request, data);
    EXPECT_FALSE(a.err) << c.name << ": " << a.err.text();
    EXPECT_FALSE(a.ok) << c.name;
    if (c.want == "*") {
      EXPECT_NE(a.data.find("address already in use"), std::string::npos) << c.name << ": " << a.data;
    } else {
      EXPECT_EQ(a.data, c.want) << c.name;
    }
    // Refused sessions do not linger, and serve nothing meanwhile.
    EXPECT_TRUE(cl.ClosedWithin(10)) << c.name;
  }
  ::close(busy);
}

// What a client sends in its configuration reaches the log escaped: it
// starts no line of its own.
TEST_F(TunnelServer, ClientVersionIsLoggedEscaped) {
  std::mutex mu;
  std::vector<std::string> lines;
  share::LogCapture cap([&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  });
  auto srv = Make({});
  ASSERT_TRUE(srv);
  Client cl;
  ASSERT_FALSE(cl.Dial(srv->Port()));
  share::Config c{.Version = "0\n2026/01/01 00:00:00 server: forged", .ZylToken = Token("auth0|alice")};
  auto a = cl.Request(std::string(share::kConfigRequest), share::EncodeConfig(c));
  EXPECT_FALSE(a.err) << a.err.text();
  std::lock_guard g(mu);
  bool seen = false;
  for (const auto& l : lines) {
    std::string_view body(l);
    while (body.ends_with('\n')) body.remove_suffix(1);
    EXPECT_EQ(body.find('\n'), std::string_view::npos) << l;
    seen |= body.find("Client version (0\\n2026") != std::string_view::npos;
  }
  EXPECT_TRUE(seen) << "no version line";
}

TEST_F(TunnelServer, LoginAndTheWaitForTheConfiguration) {
  auto srv = Make({});
  ASSERT_TRUE(srv);
  {
    Client cl;
    auto err = cl.Dial(srv->Port(), "alice", "wrong");
    EXPECT_TRUE(err) << "a wrong password was let in";
  }
  // A client that logs in and never asks is disconnected without a word.
  Client idle;
  ASSERT_FALSE(idle.Dial(srv->Port()));
  EXPECT_TRUE(idle.ClosedWithin(20));
  // With an empty table every password passes, and outside VPN mode no
  // token user is known.
  auto open = Server::NewServer({});
  ASSERT_TRUE(open);
  ASSERT_FALSE((*open)->Start("127.0.0.1", "0"));
  Client any;
  ASSERT_FALSE(any.Dial((*open)->Port(), "who", "ever"));
  auto a = any.Request("config", Wire({"127.0.0.1:9"}, Token("auth0|alice")));
  EXPECT_EQ(a.data, "server: invalid user alice");
}

// A peer that upgrades and then never completes the SSH handshake does not
// hold its connection for good.
TEST_F(TunnelServer, AStalledHandshakeIsDisconnected) {
  auto srv = Make({});
  ASSERT_TRUE(srv);
  int fd = Connect(srv->Port());
  SendAll(fd,
          "GET / HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Protocol: zyltunnel-v3\r\n\r\n");
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<std::size_t>(n));
  int e = errno;
  ::close(fd);
  EXPECT_NE(all.find(" 101 "), std::string::npos) << all;
  EXPECT_TRUE(n == 0 || e != EAGAIN) << "the connection was still open after 30 s";
}

// Sends a tunnel upgrade on a new connection and reads the answer's head;
// the connection stays open (fd) when the server took it.
std::string TunnelUpgrade(int port, int& fd) {
  fd = Connect(port);
  if (fd < 0) return "";
  SendAll(fd,
          "GET / HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Protocol: zyltunnel-v3\r\n\r\n");
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

TEST_F(TunnelServer, UpgradesBeyondTheSessionCapAreRefused) {
  Config c;
  c.MaxSessions = 2;
  auto srv = Make(c);
  ASSERT_TRUE(srv);
  int held[2];
  for (int& fd : held) EXPECT_NE(TunnelUpgrade(srv->Port(), fd).find(" 101 "), std::string::npos);
  int extra = -1;
  std::string refused = TunnelUpgrade(srv->Port(), extra);
  EXPECT_NE(refused.find(" 503 "), std::string::npos) << refused;
  ::close(extra);
  // A session that ends gives its place back.
  ::close(held[0]);
  EXPECT_TRUE(Eventually([&] {
    int fd = -1;
    bool ok = TunnelUpgrade(srv->Port(), fd).find(" 101 ") != std::string::npos;
    ::close(fd);
    return ok;
  }));
  ::close(held[1]);
}

// What a connection may make the server hold is bounded: a websocket
// frame announcing more than one packet's worth ends the connection at once
// (not at the handshake deadline), and a burst of requests without
// want-reply is not queued without limit.
TEST_F(TunnelServer, BoundsWhatAPeerMayMakeItHold) {
  auto srv = Make({});
  ASSERT_TRUE(srv);
  {
    int fd = Connect(srv->Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd,
                        "GET / HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Protocol: zyltunnel-v3\r\n\r\n"));
    // A masked binary frame of 15 MiB, of which only the start is sent.
    std::string frame = {'\x82', '\xff'};
    const std::uint64_t len = 15u << 20;
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((len >> (8 * i)) & 0xff);
    frame += std::string("\x01\x02\x03\x04", 4);
    frame += std::string(64 << 10, 'x');
    SendAll(fd, frame);
    // Well before the 10 s the handshake may take.
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    int e = errno;
    ::close(fd);
    EXPECT_TRUE(n == 0 || (e != EAGAIN && e != EWOULDBLOCK)) << "a frame too large was still being read";
  }
  Client cl;
  ASSERT_FALSE(cl.Dial(srv->Port()));
  ASSERT_TRUE(cl.Request("config", Wire({}, Token("auth0|alice"))).ok);
  // All sent in one go, so that they arrive together.
  std::promise<void> queued;
  asio::post(cl.conn->Executor(), [&] {
    for (int i = 0; i < 200; ++i) cl.conn->Request("flood", false, std::string(1000, 'f'), nullptr);
    queued.set_value();
  });
  queued.get_future().wait();
  EXPECT_TRUE(cl.ClosedWithin(10)) << "a flood of requests was queued without bound";
}

TEST_F(TunnelServer, ForwardsChannelsWithinTheUsersRules) {
  EchoServer echo, other;
  const std::string allowed = echo.target();
  auto srv = Make({}, {"^" + allowed + "$"});
  ASSERT_TRUE(srv);
  Client cl;
  ASSERT_FALSE(cl.Dial(srv->Port()));
  // The admitted token's user id goes to standard output.
  std::string outFile = dir_ + "/stdout";
  int saved = ::dup(STDOUT_FILENO);
  int capture = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(capture, STDOUT_FILENO);
  auto a = cl.Request("config", Wire({allowed}, Token("auth0|alice")));
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(capture);
  ASSERT_TRUE(a.ok) << a.data;
  EXPECT_EQ(a.data, "");
  std::ifstream in(outFile);
  std::string out((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(out.find("alice\n"), std::string::npos) << out;
  auto ping = cl.Request("ping", "");
  EXPECT_TRUE(ping.ok);
  auto other2 = cl.Request("other", "");
  EXPECT_FALSE(other2.ok);

  auto ch = cl.Open(allowed);
  ASSERT_TRUE(ch) << ch.error().text();
  EchoThrough(**ch, 64u << 20);
  (void)(*ch)->Close();
  // Each channel is checked again: an admitted session cannot reach
  // another address, nor the SOCKS server when it is off.
  struct Case {
    std::string target, err;
  } cases[] = {
      {other.target(),
       "ssh: rejected: administratively prohibited (access to '" + other.target() + "' denied)"},
      {"socks", "ssh: rejected: administratively prohibited (SOCKS5 is not enabled on the server)"},
  };
  for (const auto& c : cases) {
    auto r = cl.Open(c.target);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().text(), c.err);
  }
}

// A rule judges exactly the text that is dialled or bound: a NUL or other
// control byte, or a host or port of another syntax, is refused before any
// rule sees it, at admission (reverse listeners, forward remotes) and on
// each channel.
TEST_F(TunnelServer, AddressesAreRefusedUnlessRulesSeeWhatIsUsed) {
  EchoServer echo;
  const std::string port = std::to_string(echo.port());
  const std::string nul(1, '\0');
  // The last rule allows IPv6 addresses only.
  auto srv = Make({.Reverse = true},
                  {"allowed\\.example:" + port, "R:127\\.0\\.0\\.1:", "^127\\.0\\.0\\.1:", "^\\[[0-9a-f:]*\\]:"});
  ASSERT_TRUE(srv);
  auto reverse = [](std::string host, std::string p) {
    return share::Remote{.LocalHost = std::move(host), .LocalPort = std::move(p), .RemoteHost = "127.0.0.1",
                         .RemotePort = "1", .Reverse = true};
  };
  struct Admission {
    const char* name;
    share::Remote remote;
  } admissions[] = {
      {"NUL in the listen host", reverse("0.0.0.0" + nul + "R:127.0.0.1", "0")},
      {"control byte in the listen host", reverse("127.0.0.1\n", "0")},
      {"NUL in the listen port", reverse("127.0.0.1", "0" + nul + "1")},
      {"port beyond 65535", reverse("127.0.0.1", "70000")},
      {"empty listen host", reverse("", "0")},
      {"NUL in a forward target", share::Remote{.LocalHost = "127.0.0.1", .LocalPort = "1",
                                                .RemoteHost = "127.0.0.1" + nul + "allowed.example",
                                                .RemotePort = port}},
  };
  for (const auto& a : admissions) {
    Client cl;
    ASSERT_FALSE(cl.Dial(srv->Port())) << a.name;
    share::Config c{.Version = std::string(share::kBuildVersion), .Remotes = {a.remote},
                    .ZylToken = Token("auth0|alice")};
    auto ans = cl.Request("config", share::EncodeConfig(c));
    EXPECT_FALSE(ans.ok) << a.name;
    EXPECT_EQ(ans.data, "server: invalid address") << a.name;
  }
  Client cl;
  ASSERT_FALSE(cl.Dial(srv->Port()));
  ASSERT_TRUE(cl.Request("config", Wire({"127.0.0.1:" + port}, Token("auth0|alice"))).ok);
  const std::string refused = "ssh: rejected: administratively prohibited (invalid address)";
  struct Channel {
    std::string target;
    bool ok;
  } channels[] = {
      {"127.0.0.1:" + port, true},
      {"127.0.0.1" + nul + "allowed.example:" + port, false},
      {"127.0.0.1:" + port + nul, false},
      {"127.0.0.1\r:" + port, false},
      {"127.0.0.1:+" + port, false},
      {"127.0.0.1:0", false},
      {":" + port, false},
      {"[2130706433]:" + port, false},
      {"[127.1]:" + port, false},
      {"[::1" + nul + "]:" + port, false},
  };
  for (const auto& c : channels) {
    auto r = cl.Open(c.target);
    EXPECT_EQ(bool(r), c.ok) << c.target.size();
    if (r) {
      EchoThrough(**r, 1 << 16);
      (void)(*r)->Close();
    } else if (!c.ok) {
      EXPECT_EQ(r.error().text(), refused);
    }
  }
}

// A target that takes one connection, reads it to its end, notes how it
// ended (EOF, or the error) and then answers with the count it read. A
// silent one never answers: it keeps its side open and notes how the
// tunnel's side of the connection ended after the EOF.
class CountingTarget {
 public:
  explicit CountingTarget(bool silent = false) {
    fd_ = Listen(&port_);
    thread_ = std::thread([this, silent] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{.tv_sec = 20, .tv_usec = 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::size_t n = 0;
      char buf[65536];
      ssize_t r;
      while ((r = ::recv(c, buf, sizeof buf, 0)) > 0) {
        n += static_cast<std::size_t>(r);
        got_ = n;
      }
      end_.set_value(r == 0 ? "EOF" : std::string(std::strerror(errno)));
      if (silent) {
        // Only a reset is seen here: the FIN came already.
        pollfd p{.fd = c, .events = 0, .revents = 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (::poll(&p, 1, 20000) == 1) ::getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &len);
        after_.set_value(err ? std::string(std::strerror(err)) : "");
        ::close(c);
        return;
      }
      SendAll(c, "got " + std::to_string(n));
      ::close(c);
    });
  }
  ~CountingTarget() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t got() const { return got_; }
  // How the connection ended, or "" when it did not within the limit.
  std::string End() {
    auto r = WaitFor(endF_, 20);
    return r ? *r : "";
  }
  // Silent: how the other side ended after the EOF ("" when it did not).
  std::string After() {
    auto r = WaitFor(afterF_, 25);
    return r ? *r : "";
  }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<std::size_t> got_{0};
  std::promise<std::string> end_;
  std::future<std::string> endF_ = end_.get_future();
  std::promise<std::string> after_;
  std::future<std::string> afterF_ = after_.get_future();
  std::thread thread_;
};

// The end of one direction travels on its own: the target reads EOF and
// its answer still comes back. A tunnel that breaks instead reaches the
// target as a reset, never as the end of the data.
TEST_F(TunnelServer, HalfCloseKeepsTheAnswerAndABreakIsAReset) {
  {
    CountingTarget t;
    auto srv = Make({}, {"^127\\.0\\.0\\.1:"});
    ASSERT_TRUE(srv);
    Client cl;
    ASSERT_FALSE(cl.Dial(srv->Port()));
    ASSERT_TRUE(cl.Request("config", Wire({}, Token("auth0|alice"))).ok);
    auto ch = cl.Open(t.target());
    ASSERT_TRUE(ch) << ch.error().text();
    const std::string body(3u << 20, 'q');
    ASSERT_FALSE((*ch)->Write(body));
    ASSERT_FALSE((*ch)->CloseWrite());
    EXPECT_EQ(t.End(), "EOF");
    std::string answer;
    char buf[256];
    for (;;) {
      auto n = (*ch)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      answer.append(buf, *n);
    }
    EXPECT_EQ(answer, "got " + std::to_string(body.size()));
  }
  {
    CountingTarget t;
    auto srv = Make({}, {"^127\\.0\\.0\\.1:"});
    ASSERT_TRUE(srv);
    Client cl;
    ASSERT_FALSE(cl.Dial(srv->Port()));
    ASSERT_TRUE(cl.Request("config", Wire({}, Token("auth0|alice"))).ok);
    auto ch = cl.Open(t.target());
    ASSERT_TRUE(ch) << ch.error().text();
    ASSERT_FALSE((*ch)->Write("partial"));
    ASSERT_TRUE(Eventually([&] { return t.got() == 7; }));
    cl.conn->Close();
    EXPECT_EQ(t.End(), std::strerror(ECONNRESET));
  }
  {
    // The break comes after the client's EOF, to a target that keeps its
    // side open and says nothing: it is still told.
    CountingTarget t(/*silent=*/true);
    auto srv = Make({}, {"^127\\.0\\.0\\.1:"});
    ASSERT_TRUE(srv);
    Client cl;
    ASSERT_FALSE(cl.Dial(srv->Port()));
    ASSERT_TRUE(cl.Request("config", Wire({}, Token("auth0|alice"))).ok);
    auto ch = cl.Open(t.target());
    ASSERT_TRUE(ch) << ch.error().text();
    ASSERT_FALSE((*ch)->Write("partial"));
    ASSERT_FALSE((*ch)->CloseWrite());
    EXPECT_EQ(t.End(), "EOF");
    cl.conn->Close();
    // A reset that comes after the FIN reads as a broken pipe.
    EXPECT_EQ(t.After(), std::strerror(EPIPE));
  }
}

// One end of a bulk stream: sends `bytes` of a stream that differs in every
// MiB (a random block with the MiB's number in front) and then ends its
// side; reads what comes back to its end. Each direction is checked by a
// running SHA-256 of what was sent and of what arrived; nothing is kept.
struct BulkEnd {
  static constexpr std::size_t kBlock = 1u << 20;
  std::string sentDigest, gotDigest;
  std::uint64_t got = 0;
  bool sendFailed = false;

  static std::string Hex(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    std::string s;
    for (unsigned i = 0; i < len; ++i) s += "0123456789abcdef"[md[i] >> 4], s += "0123456789abcdef"[md[i] & 15];
    return s;
  }
  // Runs both directions on fd (two threads) and returns when both ended.
  void Run(int fd, std::uint64_t bytes, unsigned seed) {
    std::thread sender([&] {
      std::string block(kBlock, '\0');
      std::mt19937_64 rng(seed);
      for (std::size_t i = 0; i < block.size(); i += 8) {
        std::uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      for (std::uint64_t off = 0, n = 0; off < bytes; off += kBlock, ++n) {
        std::memcpy(block.data(), &n, sizeof n);
        auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, bytes - off));
        EVP_DigestUpdate(ctx, block.data(), len);
        if (!SendAll(fd, block.data(), len)) {
          sendFailed = true;
          break;
        }
      }
      ::shutdown(fd, SHUT_WR);
      sentDigest = Hex(ctx);
      EVP_MD_CTX_free(ctx);
    });
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(256 << 10);
    ssize_t r;
    while ((r = ::recv(fd, buf.data(), buf.size(), 0)) > 0) {
      EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(r));
      got += static_cast<std::uint64_t>(r);
    }
    gotDigest = Hex(ctx);
    EVP_MD_CTX_free(ctx);
    sender.join();
  }
};

// 2 GiB each way through one tunnelled connection at once, from a local
// listener's connection over the SSH connection to the target, across
// several key exchanges: every byte arrives unchanged, in order, and each
// end of the data reaches the other.
TEST_F(TunnelServer, CarriesTwoGibibytesEachWayUnchanged) {
  // Under AddressSanitizer, beside the whole suite, 2 GiB takes minutes of
  // CPU: there a quarter GiB runs the splice both ways at once, and the
  // full size (across key exchanges) runs in the normal build.
  constexpr std::uint64_t kBytes = testsupport::kAddressSanitizer ? 256ull << 20 : 2ull << 30;
  int port = 0;
  int lfd = Listen(&port);
  ASSERT_GE(lfd, 0);
  BulkEnd far;
  std::thread target([&] {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // Generous: a silent minute means the tunnel stalled.
    timeval tv{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    far.Run(c, kBytes, 2);
    ::close(c);
  });
  auto srv = Make({}, {"^127\\.0\\.0\\.1:"});
  ASSERT_TRUE(srv);
  Client cl;
  ASSERT_FALSE(cl.Dial(srv->Port()));
  ASSERT_TRUE(cl.Request("config", Wire({}, Token("auth0|alice"))).ok);
  share::Remote r{"127.0.0.1", "0", "127.0.0.1", std::to_string(port), false, false};
  share::TCPProxy proxy(*srv, [&]() -> std::shared_ptr<share::ChannelOpener> { return std::make_shared<ConnOpener>(cl.conn); },
                        0, r);
  auto cancel = std::make_shared<share::Cancel>();
  ASSERT_FALSE(proxy.Start(cancel));
  BulkEnd near;
  int fd = Connect(proxy.Port(), 60);
  ASSERT_GE(fd, 0);
  near.Run(fd, kBytes, 1);
  ::close(fd);
  target.join();
  ::close(lfd);
  cancel->Trigger();
  proxy.Wait();
  EXPECT_FALSE(near.sendFailed);
  EXPECT_FALSE(far.sendFailed);
  EXPECT_EQ(far.got, kBytes);
  EXPECT_EQ(near.got, kBytes);
  EXPECT_EQ(far.gotDigest, near.sentDigest) << "bytes changed on the way to the target";
  EXPECT_EQ(near.gotDigest, far.sentDigest) << "bytes changed on the way back";
}

// A man in the middle of the first key exchange: copies what the client
// writes and slips one plain IGNORE packet in just before the client's
// NEWKEYS (which shifts the server's sequence numbers by one).
class InjectIgnore final : public sshx::Stream, public std::enable_shared_from_this<InjectIgnore> {
 public:
  explicit InjectIgnore(std::shared_ptr<sshx::Stream> s) : s_(std::move(s)) {}
  boost::asio::any_io_executor Executor() override { return s_->Executor(); }
  void AsyncRead(ReadDone done) override { s_->AsyncRead(std::move(done)); }
  void Close() override { s_->Close(); }
  void AsyncWrite(std::string_view data, WriteDone done) override {
    auto out = std::make_shared<std::string>(data);
    if (!done_) {
      std::size_t base = seen_.size();
      seen_.append(data);
      for (;;) {
        if (!identDone_) {
          auto nl = seen_.find('\n', at_);
          if (nl == std::string::npos) break;
          at_ = nl + 1;
          identDone_ = true;
          continue;
        }
        if (seen_.size() < at_ + 6) break;
        std::uint32_t len = 0;
        for (std::size_t i = 0; i < 4; ++i) len = len << 8 | static_cast<unsigned char>(seen_[at_ + i]);
        if (static_cast<unsigned char>(seen_[at_ + 5]) == 21) {
          // packet_length 12, padding 6: IGNORE with an empty string.
          const std::string ignore("\0\0\0\x0c\x06\x02\0\0\0\0\0\0\0\0\0\0", 16);
          out->insert(at_ - base, ignore);
          done_ = true;
          break;
        }
        at_ += 4 + len;
      }
    }
    s_->AsyncWrite(*out, [out, done = std::move(done)](boost::system::error_code ec) { done(ec); });
  }

 private:
  std::shared_ptr<sshx::Stream> s_;
  std::string seen_;
  std::size_t at_ = 0;
  bool identDone_ = false, done_ = false;
};

// Strict key exchange: a packet slipped into the first exchange ends the
// handshake, where it once went unnoticed.
TEST_F(TunnelServer, StrictKeyExchangeRefusesAnInjectedPacket) {
  auto srv = Make({});
  ASSERT_TRUE(srv);
  {
    Client plain;
    ASSERT_FALSE(plain.Dial(srv->Port()));
  }
  Client cl;
  cl.wrap = [](std::shared_ptr<sshx::Stream> s) { return std::make_shared<InjectIgnore>(std::move(s)); };
  auto err = cl.Dial(srv->Port());
  EXPECT_TRUE(err) << "the handshake went through with an injected packet";
}

// Channels served at once are capped per session and in all.
TEST_F(TunnelServer, CapsChannelsPerSessionAndInAll) {
  EchoServer echo;
  auto srv = Make({.MaxChannelsPerSession = 3, .MaxChannels = 5}, {"^127\\.0\\.0\\.1:"});
  ASSERT_TRUE(srv);
  const std::string shortage = "ssh: rejected: resource shortage (too many channels)";
  Client a, b;
  for (auto* c : {&a, &b}) {
    ASSERT_FALSE(c->Dial(srv->Port()));
    ASSERT_TRUE(c->Request("config", Wire({}, Token("auth0|alice"))).ok);
  }
  std::vector<std::shared_ptr<share::Stream>> held;
  auto open = [&](Client& c) -> std::string {
    auto r = c.Open(echo.target());
    if (!r) return r.error().text();
    EchoThrough(**r, 1024);
    held.push_back(*r);
    return "";
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(open(a), "") << i;
  EXPECT_EQ(open(a), shortage) << "past the session's cap";
  for (int i = 0; i < 2; ++i) ASSERT_EQ(open(b), "") << i;
  EXPECT_EQ(open(b), shortage) << "past the server's cap";
  // An ended channel makes room again.
  (void)held.front()->Close();
  EXPECT_TRUE(Eventually([&] { return open(b).empty(); }));
}

// A channel closed while its target is still being dialled (a connect the
// target does not answer, here a listener whose queue is full) gives its
// place back then, not when the connect gives up minutes later.
TEST_F(TunnelServer, AChannelClosedWhileDiallingGivesItsPlaceBack) {
  int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  ::getsockname(full, reinterpret_cast<sockaddr*>(&sa), &len);
  // One connection never accepted fills the queue: later SYNs go unanswered.
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string silent = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  EchoServer echo;
  auto srv = Make({.MaxChannelsPerSession = 1}, {"^127\\.0\\.0\\.1:"});
  ASSERT_TRUE(srv);
  Client cl;
  ASSERT_FALSE(cl.Dial(srv->Port()));
  ASSERT_TRUE(cl.Request("config", Wire({}, Token("auth0|alice"))).ok);
  auto stuck = cl.Open(silent);
  ASSERT_TRUE(stuck) << stuck.error().text();
  (void)(*stuck)->Close();
  EXPECT_TRUE(Eventually([&] {
    auto r = cl.Open(echo.target());
    if (!r) return false;
    EchoThrough(**r, 1024);
    return true;
  }));
  ::close(filler);
  ::close(full);
}

// A reverse listener's connections are channels of the session as well:
// past the cap one is closed unserved (no thread waits on it for the
// client), and an ended one makes room again.
TEST_F(TunnelServer, CapsReverseConnectionsWithTheSessionsChannels) {
  int port = FreePort();
  auto srv = Make({.Reverse = true, .MaxChannelsPerSession = 2}, {"^R:127\\.0\\.0\\.1:"});
  ASSERT_TRUE(srv);
  std::mutex mu;
  std::vector<std::shared_ptr<sshx::Channel>> opens;  // left unanswered: each open waits
  auto count = [&] {
    std::lock_guard l(mu);
    return opens.size();
  };
  Client cl;
  ASSERT_FALSE(cl.Dial(srv->Port(), "alice", "pw", [&](std::shared_ptr<sshx::Channel> ch) {
    std::lock_guard l(mu);
    opens.push_back(std::move(ch));
  }));
  const std::string remote = "R:127.0.0.1:" + std::to_string(port) + ":127.0.0.1:1";
  ASSERT_TRUE(cl.Request("config", Wire({remote}, Token("auth0|alice"))).ok);
  // A connection to the reverse port; true once the server has closed it.
  boost::asio::io_context ioc;
  auto dial = [&] {
    auto s = std::make_unique<boost::asio::ip::tcp::socket>(ioc);
    s->connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    return s;
  };
  auto closedWithin = [](boost::asio::ip::tcp::socket& s, int secs) {
    timeval tv{.tv_sec = secs, .tv_usec = 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    auto n = ::recv(s.native_handle(), &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  auto first = dial(), second = dial();
  ASSERT_TRUE(Eventually([&] { return count() == 2; }));
  auto third = dial();
  EXPECT_TRUE(closedWithin(*third, 10)) << "a connection past the cap was kept";
  EXPECT_EQ(count(), 2u) << "a connection past the cap reached the client";
  // The client refuses one (its connection ends): its place is free for
  // the next connection.
  {
    std::lock_guard l(mu);
    opens.front()->Reject(sshx::kConnectFailed, "no");
  }
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> more;
  EXPECT_TRUE(Eventually([&] {
    more.push_back(dial());  // past the cap while the place is not yet free
    return count() == 3;
  })) << "an ended connection kept its place";
}

// A reload of the users file ends the sessions of users it removed and of
// sessions whose remotes its rules no longer allow; the others go on under
// the new rules.
TEST_F(TunnelServer, AReloadEndsSessionsItNoLongerAllows) {
  EchoServer echo;
  auto srv = Make({}, {"^127\\.0\\.0\\.1:"});
  ASSERT_TRUE(srv);
  const std::string file = dir_ + "/users.json";
  auto write = [&](nlohmann::json users) { std::ofstream(file) << users.dump(); };
  auto admitted = [&](Client& c, std::vector<std::string> remotes) {
    return !c.Dial(srv->Port()) && c.Request("config", Wire(remotes, Token("auth0|alice"))).ok;
  };
  Client kept, narrowed;
  ASSERT_TRUE(admitted(kept, {}));
  ASSERT_TRUE(admitted(narrowed, {"127.0.0.1:" + std::to_string(echo.port())}));
  // New rules: another port only. The session with a remote on the echo
  // port ends; the other stays, and its channels follow the new rules.
  nlohmann::json users = nlohmann::json::object();
  users["alice:pw"] = {"^127\\.0\\.0\\.1:1$"};
  write(users);
  EXPECT_TRUE(narrowed.ClosedWithin(10)) << "a session kept a remote the rules no longer allow";
  EXPECT_TRUE(Eventually([&] {
    auto r = kept.Open(echo.target());
    if (r) (void)(*r)->Close();
    return !r;
  })) << "a channel was opened under the old rules";
  EXPECT_FALSE(kept.ClosedWithin(0));
  EXPECT_TRUE(kept.Request("ping", "").ok);
  // Alice removed: her last session ends.
  users = nlohmann::json::object();
  users["bob:pw"] = {""};
  write(users);
  EXPECT_TRUE(kept.ClosedWithin(10)) << "a removed user's session went on";
}

// Takes nothing more from the peer once frozen: a client that went away
// without a word.
class Freezable final : public sshx::Stream {
 public:
  explicit Freezable(std::shared_ptr<sshx::Stream> s) : s_(std::move(s)) {}
  boost::asio::any_io_executor Executor() override { return s_->Executor(); }
  void AsyncRead(ReadDone done) override {
    s_->AsyncRead([f = frozen_, done = std::move(done)](boost::system::error_code ec, std::string_view v) {
      if (!*f) done(ec, v);
    });
  }
  void AsyncWrite(std::string_view data, WriteDone done) override { s_->AsyncWrite(data, std::move(done)); }
  void Close() override { s_->Close(); }
  void Freeze() { *frozen_ = true; }

 private:
  std::shared_ptr<sshx::Stream> s_;
  std::shared_ptr<std::atomic<bool>> frozen_ = std::make_shared<std::atomic<bool>>(false);
};

// A session whose client no longer answers is ended, and its reverse
// port is free for the next client.
TEST_F(TunnelServer, ASilentSessionIsEndedAndItsPortFreed) {
  int port = FreePort();
  const std::string remote = "R:127.0.0.1:" + std::to_string(port) + ":127.0.0.1:1";
  auto srv = Make({.Reverse = true, .ProbeEvery = std::chrono::milliseconds(200),
                   .ProbeWait = std::chrono::seconds(2)},
                  {"^R:127\\.0\\.0\\.1:"});
  ASSERT_TRUE(srv);
  Client gone;
  std::shared_ptr<Freezable> freezable;  // ends before the client's loop
  gone.wrap = [&](std::shared_ptr<sshx::Stream> s) { return freezable = std::make_shared<Freezable>(std::move(s)); };
  ASSERT_FALSE(gone.Dial(srv->Port()));
  ASSERT_TRUE(gone.Request("config", Wire({remote}, Token("auth0|alice"))).ok);
  // A client that answers is kept, through more probes than one wait lasts.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(gone.Request("ping", "").ok) << "a live session was ended";
  freezable->Freeze();
  EXPECT_TRUE(Eventually([&] {
    Client next;
    return !next.Dial(srv->Port()) && next.Request("config", Wire({remote}, Token("auth0|alice"))).ok;
  })) << "the reverse port stayed with a silent session";
}

TEST_F(TunnelServer, VpnModeAdmitsUnknownUsersWithoutRules) {
  ::setenv("ZYLVANTA_VPN", "1", 1);
  EchoServer echo;
  auto srv = Make({.Socks5 = true});
  ASSERT_TRUE(srv);
  Client cl;
  ASSERT_FALSE(cl.Dial(srv->Port()));
  auto a = cl.Request("config", Wire({"socks", "127.0.0.1:1"}, Token("auth0|mallory")));
  ASSERT_TRUE(a.ok) << a.data;
  // A SOCKS channel: no authentication, CONNECT to the echo service.
  auto ch = cl.Open("socks");
  ASSERT_TRUE(ch) << ch.error().text();
  std::string req = std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  req += static_cast<char>(echo.port() >> 8);
  req += static_cast<char>(echo.port() & 0xff);
  ASSERT_FALSE((*ch)->Write(req));
  std::string got;
  char buf[64];
  while (got.size() < 12) {
    auto n = (*ch)->Read(buf, 12 - got.size());
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got.substr(0, 4), std::string("\x05\x00\x05\x00", 4));
  EchoThrough(**ch, 1 << 20);
}

TEST_F(TunnelServer, ReverseRemotesListenForTheirSessionOnly) {
  EchoServer echo;
  const std::string target = echo.target();
  int port = FreePort();
  const std::string remote = "R:127.0.0.1:" + std::to_string(port) + ":" + target;
  auto srv = Make({.Reverse = true}, {"^R:127\\.0\\.0\\.1:" + std::to_string(port) + "$"});
  ASSERT_TRUE(srv);
  std::vector<std::thread> served;
  std::mutex mu;
  auto onChannel = [&](std::shared_ptr<sshx::Channel> ch) {
    std::lock_guard l(mu);
    served.emplace_back([ch] {
      IncomingChannel nc(ch);
      share::ConnStats stats;
      share::HandleTCPStream(share::Logger("test"), stats, nc, ch->target());
    });
  };
  auto first = std::make_unique<Client>();
  ASSERT_FALSE(first->Dial(srv->Port(), "alice", "pw", onChannel));
  ASSERT_TRUE(first->Request("config", Wire({remote}, Token("auth0|alice"))).ok);
  // A second session with the same port is refused; the first keeps it.
  {
    Client second;
    ASSERT_FALSE(second.Dial(srv->Port()));
    auto a = second.Request("config", Wire({remote}, Token("auth0|alice")));
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.data.find("address already in use"), std::string::npos) << a.data;
  }
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  share::FdStream s(fd);
  EchoThrough(s, 8u << 20);
  (void)s.Close();
  // The listener ends with its session.
  first->conn->Close();
  ASSERT_TRUE(first->ClosedWithin(10));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    int c = Connect(port);
    gone = c < 0;
    if (c >= 0) ::close(c);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the reverse listener outlived its session";
  first.reset();
  for (auto& t : served) t.join();
}

TEST_F(TunnelServer, PlainHttpRequests) {
  const std::string v2 =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: zyltunnel-v2\r\n";
  auto plain = Server::NewServer({});
  ASSERT_TRUE(plain);
  ASSERT_FALSE((*plain)->Start("127.0.0.1", "0"));
  int port = (*plain)->Port();
  // A backend that names what it received.
  auto backend = Server::NewServer({});
  ASSERT_TRUE(backend);
  ASSERT_FALSE((*backend)->Start("127.0.0.1", "0"));
  auto fwd = Server::NewServer({.Proxy = "http://u:secret@127.0.0.1:" + std::to_string((*backend)->Port()) + "/ignored"});
  ASSERT_TRUE(fwd) << fwd.error().text();
  ASSERT_FALSE((*fwd)->Start("127.0.0.1", "0"));
  struct Case {
    int port;
    std::string target, extra;
    int status;
    std::string body;
  } cases[] = {
      {port, "/health", "", 200, "OK\n"},
      {port, "/health?x", "", 404, "Not found"},
      {port, "/version", "", 200, std::string(share::kBuildVersion)},
      {port, "/other", "", 404, "Not found"},
      // Another tunnel version is a plain request.
      {port, "/", v2, 404, "Not found"},
      {port, "/health", v2, 200, "OK\n"},
      // Through the forwarder every path goes to the backend as it came.
      {(*fwd)->Port(), "/health", "", 200, "OK\n"},
      {(*fwd)->Port(), "/health?x", "", 404, "Not found"},
      {(*fwd)->Port(), "/version", v2, 200, std::string(share::kBuildVersion)},
      // A request in absolute form reaches the backend with its path and
      // query only, never another host.
      {(*fwd)->Port(), "http://elsewhere.invalid/health", "", 200, "OK\n"},
      {(*fwd)->Port(), "http://elsewhere.invalid/health?x", "", 404, "Not found"},
  };
  for (const auto& c : cases) {
    auto [status, body] = HttpGet(c.port, c.target, c.extra);
    EXPECT_EQ(status, c.status) << c.target;
    EXPECT_EQ(body, c.body) << c.target;
  }
  struct Bad {
    std::string url, err;
  } bad[] = {{"nohost", "server: Missing protocol (nohost)"},
             {"u:secret@host", "server: Missing protocol (u:xxxxx@host)"},
             {"http://u:secret@", "server: Missing protocol (http://u:xxxxx@)"},
             {"//u:secret@host", "server: Missing protocol (//u:xxxxx@host)"},
             {"u:se/cret@host", "server: Missing protocol (u:xxxxx@host)"},
             {"http://u:se/c ret@host", "parse \"http://u:xxxxx@host\": invalid character in URL"}};
  for (const auto& b : bad) {
    auto s = Server::NewServer({.Proxy = b.url});
    ASSERT_FALSE(s) << b.url;
    EXPECT_EQ(s.error().text(), b.err);
  }
}

// A server the system gives no thread answers with the reason instead of
// ending the process: the users file's watch and the listener's serving
// each report it; once threads come back the same steps succeed.
TEST_F(TunnelServer, NoThreadIsAnErrorNotAnAbort) {
  std::string file = dir_ + "/threads.json";
  std::ofstream(file) << R"({"alice:pw": [""]})";
  Config c;
  c.AuthFile = file;
  auto srv = Server::NewServer({});
  ASSERT_TRUE(srv) << srv.error().text();
  {
    testsupport::NoThreads none;
    auto watched = Server::NewServer(c);
    ASSERT_FALSE(watched) << "started a watch without a thread";
    EXPECT_NE(watched.error().text().find("start thread"), std::string::npos) << watched.error().text();
    auto err = (*srv)->Start("127.0.0.1", "0");
    ASSERT_TRUE(err) << "served without a thread";
    EXPECT_NE(err.text().find("start thread"), std::string::npos) << err.text();
  }
  auto watched = Server::NewServer(c);
  EXPECT_TRUE(watched) << watched.error().text();
  ASSERT_FALSE((*srv)->Start("127.0.0.1", "0"));
  EXPECT_NE((*srv)->Port(), 0);
}

}  // namespace
}  // namespace server
