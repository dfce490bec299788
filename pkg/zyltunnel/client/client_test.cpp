#include "pkg/zyltunnel/client/client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "pkg/zyltunnel/client/dial.h"
#include "pkg/zyltunnel/client/testserver.h"
#include "pkg/zyltunnel/share/logger.h"
#include "pkg/zyltunnel/share/testnet.h"
#include "tests/support/files.h"
#include "tests/support/nothreads.h"
#include "tests/support/tls.h"

namespace client {
namespace {

using namespace std::chrono_literals;
namespace tn = share::testnet;
using testing::TestServer;

using tn::Eventually;

// Every line of the tunnel's loggers while it lives.
struct Lines {
  std::mutex mu;
  std::vector<std::string> got;
  share::LogCapture cap{[this](std::string_view l) {
    std::lock_guard g(mu);
    got.emplace_back(l);
  }};
  int Count(std::string_view part) {
    std::lock_guard g(mu);
    int n = 0;
    for (const auto& l : got) n += l.find(part) != std::string::npos;
    return n;
  }
  bool WaitFor(std::string_view part, int n = 1) {
    return Eventually([&] { return Count(part) >= n; });
  }
  std::string All() {
    std::lock_guard g(mu);
    std::string s;
    for (const auto& l : got) s += l;
    return s;
  }
};

std::string Random(std::size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

using tn::RoundTrip;
using tn::SocksConnect;

// A client running on a thread of its own until the object ends.
struct Running {
  std::unique_ptr<Client> c;
  std::thread t;
  explicit Running(std::unique_ptr<Client> cl) : c(std::move(cl)) {
    t = std::thread([this] { (void)c->Run(); });
  }
  ~Running() {
    (void)c->Close();
    t.join();
  }
};

Config Plain(const TestServer& s, std::vector<std::string> remotes) {
  Config c;
  c.Server = "127.0.0.1:" + std::to_string(s.port());
  c.Fingerprint = s.fingerprint();
  c.Remotes = std::move(remotes);
  c.Token = []() -> zerr::Result<std::string> { return std::string("tok-1"); };
  return c;
}

std::string Local(int port, const std::string& target) { return "127.0.0.1:" + std::to_string(port) + ":" + target; }

TEST(Texts, DurationsAndBackoff) {
  struct {
    std::chrono::nanoseconds d;
    std::string want;
  } durations[] = {
      {0ns, "0s"},           {850ns, "850ns"},     {812500ns, "812.5\u00b5s"}, {100ms, "100ms"},
      {1600ms, "1.6s"},      {90s, "1m30s"},       {300s, "5m0s"},             {3723s + 500ms, "1h2m3.5s"},
      {1500us, "1.5ms"},     {-2s, "-2s"},
  };
  for (const auto& tc : durations) EXPECT_EQ(GoDuration(tc.d), tc.want);

  // 100 ms doubling, capped; the exponent never overflows.
  std::vector<std::string> waits;
  for (std::uint64_t a = 0; a < 13; ++a) waits.push_back(GoDuration(Backoff(a, 300s)));
  EXPECT_EQ(waits, (std::vector<std::string>{"100ms", "200ms", "400ms", "800ms", "1.6s", "3.2s", "6.4s", "12.8s",
                                            "25.6s", "51.2s", "1m42.4s", "3m24.8s", "5m0s"}));
  for (std::uint64_t a : {36ull, 63ull, 64ull, 1000ull, ~0ull}) EXPECT_EQ(Backoff(a, 300s), 300s) << a;
}

TEST(NewClient, NormalisesAndRefuses) {
  const std::string kShortPrefix =
      "--fingerprint needs at least the first 16 hex digits of the server's fingerprint, whose full form is "
      "xx:xx:xx:xx:xx:xx:xx:xx:xx:xx:xx:xx:xx:xx:xx:xx";
  struct Case {
    std::string server;
    bool tls;
    std::string fingerprint;
    std::vector<std::string> remotes;
    std::string proxy;
    std::string want;  // server() or the error
    bool ok;
  } cases[] = {
      {"10.0.0.7:8080", false, "ab:ab:ab:ab:ab:ab:ab:ab", {"3000"}, "", "ws://10.0.0.7:8080", true},
      {"ws://10.0.0.7", false, "ab:ab:ab:ab:ab:ab:ab:ab", {"3000"}, "", "ws://10.0.0.7:80", true},
      {"wss://10.0.0.7/t", true, "", {"3000"}, "", "wss://10.0.0.7:443/t", true},
      {"https://10.0.0.7", true, "", {"3000"}, "", "wss://10.0.0.7:443", true},
      {"http://10.0.0.7", true, "", {"3000"}, "", "ws://10.0.0.7:80", true},
      {"http://h.example/base", true, "", {"3000"}, "", "ws://h.example:80/base", true},
      {"10.0.0.7:8080", true, "", {"a:b:c:d:e"}, "", "Failed to decode remote 'a:b:c:d:e': Invalid remote", false},
      {"10.0.0.7:8080", true, "", {"R:socks"}, "",
       "Failed to decode remote 'R:socks': 'socks' incompatible with reverse port forwarding", false},
      // Plain mode cannot check the server but by its host key.
      {"10.0.0.7:8080", false, "", {"3000"}, "",
       "plain mode (--TLS=false) needs --fingerprint: the sign-on token is not sent to a server that cannot be verified",
       false},
      // A prefix of fewer than 16 hex digits would accept too many keys.
      {"10.0.0.7:8080", false, "a", {"3000"}, "", kShortPrefix, false},
      {"10.0.0.7:8080", false, "ab:ab:ab:ab:ab:ab:ab:a", {"3000"}, "", kShortPrefix, false},
      {"10.0.0.7:8080", true, "ab:ab:ab:ab:ab:ab:ab", {"3000"}, "", kShortPrefix, false},
      {"10.0.0.7:8080", false, "ab:ab:ab:ab:ab:ab:ab:ab", {"3000"}, "ftp://u:pw1@p:21",
       "Invalid proxy URL (ftp://u:xxxxx@p:21: an http:// proxy with a host is needed)", false},
      {"10.0.0.7:8080", false, "ab:ab:ab:ab:ab:ab:ab:ab", {"3000"}, "u:pw1@p:3128",
       "Invalid proxy URL (parse \"u:xxxxx@p:3128\": missing protocol scheme)", false},
      {"10.0.0.7:8080", false, "ab:ab:ab:ab:ab:ab:ab:ab", {"3000"}, "http://u:pw1@p:31%zz",
       "Invalid proxy URL (parse \"http://u:xxxxx@p:31%zz\": invalid URL escape \"%zz\")", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.server + " " + tc.proxy);
    Config c;
    c.Server = tc.server;
    c.TLS = tc.tls;
    c.Fingerprint = tc.fingerprint;
    c.Remotes = tc.remotes;
    c.HTTPProxy = tc.proxy;
    auto cl = NewClient(c);
    ASSERT_EQ(cl.has_value(), tc.ok) << (cl ? "" : cl.error().text());
    if (tc.ok) {
      EXPECT_EQ((*cl)->server(), tc.want);
    } else {
      EXPECT_EQ(cl.error().text(), tc.want);
      EXPECT_EQ(cl.error().text().find("pw1"), std::string::npos);
    }
  }
}

TEST(Tunnel, ForwardReverseAndSocksCarryBytesUnchanged) {
  Lines lines;
  tn::EchoServer echo;
  TestServer server;
  std::string target = echo.target();
  int fwd = tn::FreePort(), socks = tn::FreePort(), rev = tn::FreePort();
  std::atomic<int> tokens{0};
  auto cfg = Plain(server, {Local(fwd, target), Local(socks, "socks"), "R:" + Local(rev, target)});
  cfg.KeepAlive = 20ms;
  cfg.Token = [&]() -> zerr::Result<std::string> {
    ++tokens;
    return std::string("tok-1");
  };
  auto cl = NewClient(cfg);
  ASSERT_TRUE(cl) << cl.error().text();
  Running run(std::move(*cl));
  ASSERT_TRUE(lines.WaitFor("client: Connected (Latency ")) << lines.All();
  EXPECT_EQ(lines.Count("client: Fingerprint " + server.fingerprint()), 1);
  EXPECT_EQ(lines.Count("client: Connecting to ws://127.0.0.1:" + std::to_string(server.port())), 1);

  auto configs = server.Configs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].ZylToken, "tok-1");
  EXPECT_EQ(configs[0].Version, "0.0.0-src");
  ASSERT_EQ(configs[0].Remotes.size(), 3u);
  EXPECT_EQ(configs[0].Remotes[2].String(), "R:127.0.0.1:" + std::to_string(rev) + "=>" + target);
  EXPECT_EQ(tokens.load(), 1);
  EXPECT_TRUE(Eventually([&] { return server.Pings() >= 2; }));

  const std::string data = Random(3 << 20);
  {
    int fd = tn::Connect(fwd);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(RoundTrip(fd, data) == data) << "forward";
    ::close(fd);
  }
  {
    int fd = tn::Connect(socks);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SocksConnect(fd, echo.port()));
    EXPECT_TRUE(RoundTrip(fd, data) == data) << "socks";
    ::close(fd);
  }
  {
    ASSERT_TRUE(Eventually([&] {
      int fd = tn::Connect(rev);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }));
    int fd = tn::Connect(rev);
    EXPECT_TRUE(RoundTrip(fd, data) == data) << "reverse";
    ::close(fd);
  }
}

// A tunnel that breaks under a connection reaches its application as a
// reset, never as the end of the data.
TEST(Tunnel, ABrokenTunnelResetsTheLocalConnection) {
  Lines lines;
  tn::EchoServer echo;
  TestServer server;
  int fwd = tn::FreePort();
  auto cl = NewClient(Plain(server, {Local(fwd, echo.target())}));
  ASSERT_TRUE(cl);
  Running run(std::move(*cl));
  ASSERT_TRUE(lines.WaitFor("client: Connected (Latency "));
  int fd = tn::Connect(fwd);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(RoundTrip(fd, "before"), "before");
  server.Stop();
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  int e = errno;
  EXPECT_EQ(n, -1);
  EXPECT_EQ(e, ECONNRESET) << std::strerror(e);
  ::close(fd);
}

TEST(Tunnel, ReconnectsAfterTheServerRestarts) {
  Lines lines;
  tn::EchoServer echo;
  TestServer server;
  int fwd = tn::FreePort();
  auto cl = NewClient(Plain(server, {Local(fwd, echo.target())}));
  ASSERT_TRUE(cl);
  Running run(std::move(*cl));
  ASSERT_TRUE(lines.WaitFor("client: Connected (Latency "));

  server.Stop();
  ASSERT_TRUE(lines.WaitFor("client: Disconnected")) << lines.All();
  ASSERT_TRUE(lines.WaitFor("client: Retrying in 100ms...")) << lines.All();
  // The listener stays open while disconnected; its connections are closed.
  int fd = tn::Connect(fwd);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(tn::AtEof(fd));
  ::close(fd);

  server.Restart();
  ASSERT_TRUE(lines.WaitFor("client: Connected (Latency ", 2)) << lines.All();
  fd = tn::Connect(fwd);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(RoundTrip(fd, "again"), "again");
  ::close(fd);
  // An accepted configuration starts the back-off again from 100 ms.
  server.Stop();
  ASSERT_TRUE(lines.WaitFor("client: Retrying in 100ms...", 2)) << lines.All();
}

TEST(Tunnel, ServerOpensChannelsOnlyToReverseTargets) {
  Lines lines;
  tn::EchoServer echo, other;
  TestServer server;
  std::string target = echo.target();
  auto cl = NewClient(Plain(server, {"R:" + Local(tn::FreePort(), target)}));
  ASSERT_TRUE(cl);
  Running run(std::move(*cl));
  ASSERT_TRUE(lines.WaitFor("client: Connected (Latency "));

  struct {
    std::string target;
    bool accepted;
  } cases[] = {
      {target, true},
      {other.target(), false},
      {"socks", false},
      {"localhost:" + std::to_string(echo.port()), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto ch = server.OpenFromServer(tc.target);
    ASSERT_EQ(ch.has_value(), tc.accepted) << (ch ? "" : ch.error().text());
    if (!tc.accepted) {
      EXPECT_NE(ch.error().text().find("administratively prohibited"), std::string::npos) << ch.error().text();
      continue;
    }
    ASSERT_FALSE((*ch)->Write("ping"));
    char buf[4];
    std::size_t got = 0;
    while (got < 4) {
      auto n = (*ch)->Read(buf + got, 4 - got);
      ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
    EXPECT_EQ(std::string(buf, 4), "ping");
    (void)(*ch)->Close();
  }
}

// A server that stops answering is left after one keep-alive wait, and
// the client dials anew.
TEST(Tunnel, AnUnansweredKeepAliveEndsTheConnection) {
  Lines lines;
  TestServer server;
  server.SetSilent(true);
  auto cfg = Plain(server, {Local(tn::FreePort(), "127.0.0.1:1")});
  cfg.KeepAlive = 100ms;
  cfg.Token = []() -> zerr::Result<std::string> { return std::string("tok"); };
  auto cl = NewClient(cfg);
  ASSERT_TRUE(cl) << cl.error().text();
  Running run(std::move(*cl));
  ASSERT_TRUE(lines.WaitFor("client: Connected (Latency ")) << lines.All();
  EXPECT_TRUE(Eventually([&] { return server.Sessions() >= 2; })) << lines.All();
}

TEST(Tunnel, EndsWithoutRetryingWhenRefused) {
  struct Case {
    std::string name;
    bool wrongFingerprint;
    std::string token;
    std::string refusal;
    std::string line;  // the client's last word
    std::size_t configs;
  } cases[] = {
      {"wrong fingerprint", true, "tok", "", "client: Invalid fingerprint (", 0},
      {"no token", false, "", "", "", 0},
      {"refused", false, "tok", "server: Reverse port forwaring not enabled on server", "client: server: Reverse port forwaring not enabled on server", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Lines lines;
    TestServer server;
    server.SetRefusal(tc.refusal);
    auto cfg = Plain(server, {Local(tn::FreePort(), "127.0.0.1:1")});
    std::atomic<int> asked{0};
    cfg.Token = [&]() -> zerr::Result<std::string> {
      ++asked;
      return tc.token;
    };
    // A whole fingerprint whose first digit differs.
    if (tc.wrongFingerprint) {
      cfg.Fingerprint = server.fingerprint();
      cfg.Fingerprint[0] = cfg.Fingerprint[0] == '0' ? '1' : '0';
    }
    auto cl = NewClient(cfg);
    ASSERT_TRUE(cl);
    ::testing::internal::CaptureStdout();
    auto err = (*cl)->Run();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err);
    EXPECT_TRUE((*cl)->Outcome()) << "the run gave up";
    if (!tc.line.empty()) {
      EXPECT_EQ(lines.Count(tc.line), 1) << lines.All();
    }
    if (tc.token.empty()) {
      EXPECT_NE(out.find("Authentication Failed\n"), std::string::npos) << out;
    }
    EXPECT_EQ(server.Configs().size(), tc.configs);
    // A server whose host key does not match never learns the token.
    EXPECT_EQ(asked.load(), tc.wrongFingerprint ? 0 : 1);
    EXPECT_EQ(lines.Count("Retrying"), 0);
  }
}

TEST(Tunnel, GivesUpAfterItsRetries) {
  Lines lines;
  Config c;
  c.Server = "127.0.0.1:" + std::to_string(tn::FreePort());
  c.Fingerprint = "ab:ab:ab:ab:ab:ab:ab:ab";
  c.Remotes = {Local(tn::FreePort(), "127.0.0.1:1")};
  c.MaxRetryCount = 2;
  auto cl = NewClient(c);
  ASSERT_TRUE(cl);
  (*cl)->log().SetDebug(true);
  EXPECT_FALSE((*cl)->Run());
  EXPECT_EQ(lines.Count("client: Retrying in 100ms..."), 1);
  EXPECT_EQ(lines.Count("client: Retrying in 200ms..."), 1);
  EXPECT_EQ(lines.Count("Retrying in 400ms"), 0);
  EXPECT_EQ(lines.Count("connection refused (Attempt: 1/2)"), 1) << lines.All();
  EXPECT_EQ(lines.Count("connection refused (Attempt: 2/2)"), 1);
  ASSERT_TRUE((*cl)->Outcome());
  EXPECT_NE((*cl)->Outcome().text().find("gave up after 2 retries"), std::string::npos);
}

// An HTTP CONNECT proxy that records the request head it was sent.
class ConnectProxy {
 public:
  ConnectProxy() {
    fd_ = tn::Listen(&port_);
    t_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head.push_back(ch);
      {
        std::lock_guard l(mu_);
        head_ = head;
      }
      auto sp = head.find(' '), sp2 = head.find(' ', sp + 1);
      std::string target = head.substr(sp + 1, sp2 - sp - 1);
      int up = tn::Connect(std::stoi(target.substr(target.rfind(':') + 1)));
      tn::SendAll(c, "HTTP/1.1 200 Connection established\r\n\r\n");
      share::FdStream a(c), b(up);
      share::Pipe(a, b);
    });
  }
  ~ConnectProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    t_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string head() {
    std::lock_guard l(mu_);
    return head_;
  }

 private:
  int fd_, port_ = 0;
  std::thread t_;
  std::mutex mu_;
  std::string head_;
};

TEST(Tunnel, ThroughAnHttpConnectProxyWithBasicAuth) {
  Lines lines;
  tn::EchoServer echo;
  TestServer server;
  ConnectProxy proxy;
  int fwd = tn::FreePort();
  auto cfg = Plain(server, {Local(fwd, echo.target())});
  cfg.HTTPProxy = "http://joe:s3cr%21t@127.0.0.1:" + std::to_string(proxy.port());
  cfg.HostHeader = "tunnel.example:443";
  auto cl = NewClient(cfg);
  ASSERT_TRUE(cl) << cl.error().text();
  Running run(std::move(*cl));
  ASSERT_TRUE(lines.WaitFor("client: Connected (Latency ")) << lines.All();
  std::string sp = std::to_string(server.port());
  std::string head = proxy.head();
  EXPECT_EQ(head.rfind("CONNECT 127.0.0.1:" + sp + " HTTP/1.1\r\n", 0), 0u) << head;
  // "joe:s3cr!t", unescaped from the URL.
  EXPECT_NE(head.find("Proxy-Authorization: Basic am9lOnMzY3IhdA==\r\n"), std::string::npos) << head;
  EXPECT_EQ(lines.Count("client: Connecting to ws://127.0.0.1:" + sp + " via http://joe:xxxxx@127.0.0.1:" +
                        std::to_string(proxy.port())),
            1)
      << lines.All();
  EXPECT_EQ(lines.All().find("s3cr"), std::string::npos);
  EXPECT_EQ(server.HostHeaders(), std::vector<std::string>{"tunnel.example:443"});
  int fd = tn::Connect(fwd);
  EXPECT_EQ(RoundTrip(fd, "via proxy"), "via proxy");
  ::close(fd);
}

TEST(Tunnel, TlsModeTrustsOnlyTheDefaultRootsAndServesOneConnection) {
  testsupport::TempDir dir{"zyltunnel-tls"};
  auto pki = testsupport::MakeTestPki(dir);
  testsupport::TempDir otherDir{"zyltunnel-tls-other"};
  auto other = testsupport::MakeTestPki(otherDir);
  const char* before = std::getenv("SSL_CERT_FILE");
  std::string saved = before ? before : "";
  struct Restore {
    bool had;
    std::string v;
    ~Restore() { had ? ::setenv("SSL_CERT_FILE", v.c_str(), 1) : ::unsetenv("SSL_CERT_FILE"); }
  } restore{before != nullptr, saved};
  tn::EchoServer echo;
  struct Case {
    std::string name, trust;
    bool trusted;
  } cases[] = {
      {"a root that did not sign the server", other.caFile, false},
      {"the test CA", pki.caFile, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Lines lines;
    ::setenv("SSL_CERT_FILE", tc.trust.c_str(), 1);
    TestServer server(pki.certFile, pki.keyFile);
    int fwd = tn::FreePort();
    Config c;
    c.Server = "https://127.0.0.1:" + std::to_string(server.port());
    c.TLS = true;
    c.Remotes = {Local(fwd, echo.target())};
    c.MaxRetryCount = 0;
    c.Token = []() -> zerr::Result<std::string> { return std::string("tok-tls"); };
    auto cl = NewClient(c);
    ASSERT_TRUE(cl) << cl.error().text();
    Client* raw = cl->get();
    std::thread t([&] { (void)raw->Run(); });
    std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/tunnel";
    if (!tc.trusted) {
      t.join();
      EXPECT_EQ(lines.Count("connecting to " + url + " w/"), 1) << lines.All();
      EXPECT_TRUE(raw->Outcome()) << "gave up after the TLS failure";
      EXPECT_TRUE(server.Targets().empty());
      continue;
    }
    ASSERT_TRUE(lines.WaitFor("client: Connected (Latency ")) << lines.All();
    EXPECT_EQ(server.Targets(), std::vector<std::string>{"/tunnel"});
    EXPECT_EQ(server.Configs().at(0).ZylToken, "tok-tls");
    int fd = tn::Connect(fwd);
    EXPECT_EQ(RoundTrip(fd, "over tls"), "over tls");
    ::close(fd);
    // Bulk both ways: the websocket read ahead of SSH in large pieces
    // pauses and resumes without losing or reordering a byte.
    const std::string data = Random(3 << 20);
    fd = tn::Connect(fwd);
    EXPECT_TRUE(RoundTrip(fd, data) == data);
    ::close(fd);
    // The websocket ends: the run ends with it, without dialling again.
    server.Stop();
    t.join();
    EXPECT_EQ(server.Targets().size(), 1u) << lines.All();
  }
}

// Nothing of a client outlives it: destroyed in a reconnect wait, with its
// caller's cancellation never fired, it has let go of SIGHUP (which is
// caught only during the wait) and closed its listeners.
TEST(Tunnel, NothingOfTheClientOutlivesIt) {
  auto sighup = [] {
    struct sigaction sa {};
    ::sigaction(SIGHUP, nullptr, &sa);
    return sa.sa_handler;
  };
  const auto before = sighup();
  Lines lines;
  int fwd = tn::FreePort();
  Config c;
  c.Server = "127.0.0.1:" + std::to_string(tn::FreePort());
  c.Fingerprint = "ab:ab:ab:ab:ab:ab:ab:ab";
  c.Remotes = {Local(fwd, "127.0.0.1:1")};
  auto cl = NewClient(c);
  ASSERT_TRUE(cl) << cl.error().text();
  auto cancel = std::make_shared<share::Cancel>();
  ASSERT_FALSE((*cl)->Start(cancel));
  // The fifth wait is long enough to be cut short.
  ASSERT_TRUE(lines.WaitFor("client: Retrying in 1.6s...")) << lines.All();
  ASSERT_TRUE(Eventually([&] { return sighup() != before; })) << "SIGHUP is caught during the wait";
  int fd = tn::Connect(fwd);
  ASSERT_GE(fd, 0) << "the listener is open while the client lives";
  ::close(fd);

  cl->reset();
  EXPECT_EQ(sighup(), before);
  fd = tn::Connect(fwd);
  EXPECT_LT(fd, 0) << "the listener went with the client";
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(lines.Count("Retrying in 3.2s"), 0);
}

// The longest keep-alive the flags accept waits that long: its deadline does
// not wrap around into the past and turn into a stream of pings.
TEST(Tunnel, LongestKeepAliveSendsNoPings) {
  Lines lines;
  tn::EchoServer echo;
  TestServer server;
  int fwd = tn::FreePort();
  auto cfg = Plain(server, {Local(fwd, echo.target())});
  cfg.KeepAlive = std::chrono::hours(2562047);
  cfg.Token = []() -> zerr::Result<std::string> { return std::string("tok-1"); };
  auto cl = NewClient(cfg);
  ASSERT_TRUE(cl) << cl.error().text();
  Running run(std::move(*cl));
  ASSERT_TRUE(lines.WaitFor("client: Connected (Latency ")) << lines.All();
  // A round trip: the client has been up for a while.
  EXPECT_TRUE(Eventually([&] {
    int fd = tn::Connect(fwd);
    if (fd < 0) return false;
    bool ok = RoundTrip(fd, "data") == "data";
    ::close(fd);
    return ok;
  }));
  EXPECT_EQ(server.Pings(), 0);
}

// A client the system gives no thread does not start: Start answers with
// the reason (the accept loop of a forward listener, else the client's own
// threads), the run ends at once and the client goes without one more.
TEST(Tunnel, NoThreadFailsTheStartWithTheReason) {
  struct {
    std::vector<std::string> remotes;
    std::string want;
  } cases[] = {
      {{Local(0, "127.0.0.1:9")}, "no thread for the accept loop"},
      {{"R:" + Local(0, "127.0.0.1:9")}, "client: Failed to start: start thread"},
  };
  for (const auto& tc : cases) {
    Config cfg;
    cfg.Server = "127.0.0.1:9";
    cfg.Fingerprint = "00:11:22:33:44:55:66:77";
    cfg.Remotes = tc.remotes;
    cfg.Token = []() -> zerr::Result<std::string> { return std::string("tok-1"); };
    auto c = NewClient(cfg);
    ASSERT_TRUE(c) << c.error().text();
    testsupport::NoThreads none;
    auto err = (*c)->Run();
    ASSERT_TRUE(err) << tc.want;
    EXPECT_NE(err.text().find(tc.want), std::string::npos) << err.text();
    c->reset();
  }
}

}  // namespace
}  // namespace client
