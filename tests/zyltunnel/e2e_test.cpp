// The tunnel end to end on loopback, everything local and every program the
// real one: the local identity provider (zylidp) over HTTPS issues the
// tokens, checks them for the servers and answers the client's domain
// probes; the client takes its token from a credentials record under
// ZYLVANTA_CONFIGDIR; `zyltunnel server`, zyld's "/tunnel", `zyltunnel
// client` and zylc's in-process tunnel carry TCP connections to an echo
// service, byte for byte. zyld serves "/tunnel" in TLS mode, the client
// trusting the test CA through SSL_CERT_FILE; refusals are checked once the
// client has exited (its status and text, no listener left, the credentials
// record unchanged).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/httpx/http.h"
#include "pkg/httpx/server.h"
#include "pkg/util/subproc/subproc.h"
#include "pkg/zyltunnel/share/testnet.h"
#include "tests/support/child.h"
#include "tests/support/net.h"
#include "tests/support/zyld.h"
#include "tests/idpsupport/local_idp.h"
#include "tests/support/files.h"
#include "tests/support/tls.h"
#include "tests/support/wait.h"

namespace zyltunneltest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::MakeZyldPki;
using share::testnet::EchoServer;
using share::testnet::SendAll;
using share::testnet::SocksConnect;
namespace tn = share::testnet;
using testsupport::CanConnect;
using testsupport::FreePort;
using testsupport::ReadFile;
using testsupport::WaitFor;

const std::string kAud = "https://tunnel.e2e.test/api/v1", kNs = "https://tunnel.e2e.test";

// ---- loopback data -------------------------------------------------------------------

// Every connection a test opens gives up after 30 s without progress.
int Dial(int port) { return tn::Connect(port, 30); }

// Random bytes repeated with a period that is no power of two: a piece that
// is lost, repeated or moved shows as a mismatch.
const std::string& Pattern() {
  static const std::string p = [] {
    std::string s((1 << 20) + 4093, '\0');
    std::mt19937_64 rng(0x7e2e);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }();
  return p;
}

// Sends `total` bytes of the pattern through fd while reading them back;
// empty when every byte came back in its place, else what went wrong.
std::string EchoThrough(int fd, std::uint64_t total) {
  const std::string& p = Pattern();
  const std::uint64_t period = p.size();
  std::thread writer([&] {
    for (std::uint64_t off = 0; off < total;) {
      std::size_t at = static_cast<std::size_t>(off % period);
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({period - at, total - off, 1u << 20}));
      if (!SendAll(fd, p.data() + at, n)) return;
      off += n;
    }
  });
  std::vector<char> buf(1 << 20);
  std::uint64_t got = 0;
  std::string err;
  while (got < total && err.empty()) {
    ssize_t n = ::recv(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - got)), 0);
    if (n <= 0) {
      err = "the stream ended after " + std::to_string(got) + " of " + std::to_string(total) + " bytes" +
            (n < 0 ? std::string(": ") + std::strerror(errno) : "");
      break;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(n);) {
      std::size_t at = static_cast<std::size_t>((got + i) % period);
      std::size_t m = std::min<std::size_t>(period - at, static_cast<std::size_t>(n) - i);
      if (std::memcmp(buf.data() + i, p.data() + at, m) != 0) {
        err = "bytes changed near offset " + std::to_string(got + i);
        break;
      }
      i += m;
    }
    got += static_cast<std::uint64_t>(n);
  }
  if (!err.empty()) ::shutdown(fd, SHUT_RDWR);  // frees a writer the tunnel no longer reads
  writer.join();
  return err;
}

// Opens a connection to port and echoes total bytes through it.
std::string EchoVia(int port, std::uint64_t total) {
  int fd = Dial(port);
  if (fd < 0) return "nothing accepts on port " + std::to_string(port);
  std::string err = EchoThrough(fd, total);
  ::close(fd);
  return err;
}

std::string EchoViaSocks(int socksPort, int target, std::uint64_t total) {
  int fd = Dial(socksPort);
  if (fd < 0) return "nothing accepts on port " + std::to_string(socksPort);
  std::string err = SocksConnect(fd, target) ? EchoThrough(fd, total) : "the SOCKS5 CONNECT was refused";
  ::close(fd);
  return err;
}

bool Accepts(int port) {
  int fd = Dial(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// An HTTPS site whose root answers only after `hold`: a domain probe that
// keeps the client waiting.
class SlowSite {
 public:
  SlowSite(const std::string& certFile, const std::string& keyFile, std::chrono::milliseconds hold)
      : server_([this, hold](httpx::ResponseWriter& w, httpx::Request&) {
          std::unique_lock l(mu_);
          cv_.wait_for(l, hold, [&] { return stop_; });
          l.unlock();
          (void)w.Write("slow\n");
        }) {
    auto err = server_.ListenTLS("127.0.0.1:0", certFile, keyFile);
    if (!err) err = server_.Start();
    EXPECT_FALSE(err) << err.text();
  }
  ~SlowSite() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    server_.Stop();
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(server_.Port()); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  httpx::Server server_;
};

// ---- the programs ----------------------------------------------------------------

std::string Rfc3339Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The text after `prefix` up to the end of its line in log ("" without it).
std::string After(const std::string& log, const std::string& prefix) {
  auto at = log.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  return log.substr(at, log.find('\n', at) - at);
}

bool HasLine(const std::string& log, const std::string& line) {
  return ("\n" + log).find("\n" + line + "\n") != std::string::npos;
}

struct TunnelServer {
  std::unique_ptr<Child> proc;
  int port = 0;
  std::string fingerprint;
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port); }
};

class TunnelEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::MakeTempDir("zyltunnel-e2e");
    idp = idpsupport::LocalIdp::Start(ZYLIDP_BIN, dir + "/idp");
    ASSERT_TRUE(idp);
  }
  void TearDown() override {
    // Clients first, then what they talk to; every child is killed and
    // reaped by its destructor.
    procs.clear();
    idp.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A signed access token of the provider for the tunnel's audience.
  std::string Token(const std::string& sub) const {
    auto o = idp->Valid(kAud);
    o.sub = sub;
    return idp->Mint(o);
  }

  // A fresh credentials record (renewal not due) holding accessToken,
  // under a configuration directory of its own; returns that directory.
  std::string Record(const std::string& name, const std::string& accessToken) const {
    std::string base = dir + "/" + name;
    nlohmann::json r = {
        {"updated", Rfc3339Now()},
        {"email", "user@example.com"},
        {"refresh_token", "refresh-" + name},
        {"token", accessToken},
        {"auth_scheme", "Bearer"},
        {"id_token", {{"email", "user@example.com"}, {"sub", "auth0|" + name}, {"user", "Tunnel User"}}},
        {"pkce_response", {{"access_token", accessToken}, {"token_type", "Bearer"}, {"expires_in", 86400}}},
    };
    std::string path = base + "/.config/zylvanta/credentials.db";
    fs::create_directories(fs::path(path).parent_path());
    testsupport::WriteFile(path, r.dump(4));
    ::chmod(path.c_str(), 0600);
    return base;
  }

  // The users file: each user "name:pw" with its address rules.
  std::string Users(const nlohmann::json& users) const {
    std::string path = dir + "/users.json";
    testsupport::WriteFile(path, users.dump());
    return path;
  }

  // The servers' environment: tokens checked at the local provider, no VPN
  // mode unless asked.
  std::vector<std::string> ServerEnv(bool vpn = false) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir};
    for (auto& e : idp->EnvFor(kAud, kNs)) env.push_back(e);
    if (vpn) env.push_back("ZYLVANTA_VPN=1");
    return env;
  }
  // A client's environment: the record's directory and single sign-on at
  // the local provider, whose root also stands in for the maker's site and
  // the internet probe, unless site says otherwise.
  std::vector<std::string> ClientEnv(const std::string& configDir, const std::string& site = "") const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + configDir, "ZYLVANTA_CONFIGDIR=" + configDir};
    for (auto& e : idp->SsoEnv(kAud)) {
      if (!site.empty() && e.starts_with("ZYLVANTA_SSO_SITE=")) e = "ZYLVANTA_SSO_SITE=" + site;
      env.push_back(e);
    }
    return env;
  }

  Child& Start(const std::string& name, std::vector<std::string> argv, std::vector<std::string> env) {
    procs.push_back(std::make_unique<Child>(std::move(argv), dir, std::move(env), dir + "/" + name + ".log"));
    EXPECT_GT(procs.back()->pid(), 0) << name;
    return *procs.back();
  }

  // `zyltunnel server` on 127.0.0.1 (port 0: a free one) once it accepts.
  TunnelServer StartServer(const std::string& name, std::vector<std::string> flags, bool vpn = false, int port = 0) {
    TunnelServer s;
    s.port = port ? port : FreePort();
    std::vector<std::string> argv = {ZYLTUNNEL_BIN, "server", "--host", "127.0.0.1", "-p", std::to_string(s.port)};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto proc = std::make_unique<Child>(argv, dir, ServerEnv(vpn), dir + "/" + name + ".log");
    std::string listening = "server: Listening on 127.0.0.1:" + std::to_string(s.port) + "...";
    EXPECT_TRUE(WaitFor([&] { return !proc->Running() || (proc->Count(listening) && CanConnect(s.port)); }));
    EXPECT_TRUE(proc->Running()) << proc->Log();
    s.fingerprint = After(proc->Log(), "server: Fingerprint ");
    EXPECT_EQ(s.fingerprint.size(), 47u) << proc->Log();
    s.proc = std::move(proc);
    return s;
  }

  // zyld in its data role on 127.0.0.1 over TLS (a test CA), its tunnel
  // server built from tunnelFlags, once it accepts; caFile names the CA.
  Child& StartZyld(std::vector<std::string> tunnelFlags, int* port, std::string* caFile) {
    auto pki = MakeZyldPki(dir);
    *caFile = pki.caFile;
    tunnelFlags.insert(tunnelFlags.begin(), "--verbose");
    auto zyld = testsupport::StartDataZyld(ZYLD_BIN, dir, ServerEnv(), 0, std::move(tunnelFlags));
    EXPECT_TRUE(zyld->serving()) << zyld->Log();
    *port = zyld->port();
    procs.push_back(std::move(zyld));
    return *procs.back();
  }

  // `zyltunnel client` with args after the command.
  Child& StartClient(const std::string& name, std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<std::string> argv = {ZYLTUNNEL_BIN, "client"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Start(name, std::move(argv), std::move(env));
  }

  static bool Connected(Child& c, int times = 1) {
    return WaitFor([&] { return c.Count("client: Connected (Latency ") >= times || !c.Running(); }) &&
           c.Count("client: Connected (Latency ") >= times;
  }
  // Waits (bounded) for the end; its status, or -1 when it did not end.
  static int Ended(Child& c, std::chrono::milliseconds bound = 60s) {
    if (!WaitFor([&] { return !c.Running(); }, bound)) return -1;
    return c.Wait();
  }

  std::string dir;
  std::unique_ptr<idpsupport::LocalIdp> idp;
  std::vector<std::unique_ptr<Child>> procs;
};

std::string Fwd(int local, const std::string& target) { return "127.0.0.1:" + std::to_string(local) + ":" + target; }
std::string Rule(const std::string& address) {
  std::string r = "^";
  for (char ch : address) {
    if (ch == '.') r += '\\';
    r += ch;
  }
  return r + "$";
}

// Plain mode against `zyltunnel server`: forward, SOCKS and reverse remotes
// carry the echo service's bytes unchanged (a whole GiB through the forward
// one), with the token of a fresh record whose user is in the auth file.
TEST_F(TunnelEndToEnd, PlainModeForwardSocksAndReverse) {
  EchoServer echo;
  int fwd = FreePort(), socks = FreePort(), rev = FreePort();
  std::string users = Users({{"alice:pw", {Rule(echo.target()), Rule("R:127.0.0.1:" + std::to_string(rev)), "^:$"}}});
  auto srv = StartServer("server", {"--socks5", "--reverse", "--key", "e2e-seed", "--authfile", users, "-v"});
  ASSERT_TRUE(srv.proc);
  std::string conf = Record("alice", Token("auth0|alice"));
  auto& cl = StartClient("client",
                         {"--TLS=false", "--fingerprint", srv.fingerprint, "--auth", "alice:pw", srv.url(),
                          Fwd(fwd, echo.target()), "127.0.0.1:" + std::to_string(socks) + ":socks",
                          "R:" + Fwd(rev, echo.target())},
                         ClientEnv(conf));
  ASSERT_TRUE(Connected(cl)) << cl.Log() << srv.proc->Log();
  EXPECT_EQ(cl.Count("client: Fingerprint " + srv.fingerprint + "\n"), 1) << cl.Log();
  // The admitted token's user id, on the server's standard output.
  EXPECT_TRUE(HasLine(srv.proc->Log(), "alice")) << srv.proc->Log();

  EXPECT_EQ(EchoVia(fwd, 1ull << 30), "");
  EXPECT_EQ(EchoViaSocks(socks, echo.port(), 64u << 20), "");
  ASSERT_TRUE(WaitFor([&] { return Accepts(rev); })) << srv.proc->Log();
  EXPECT_EQ(EchoVia(rev, 64u << 20), "");
  // Several at once on one SSH connection.
  std::vector<std::string> errs(3);
  std::vector<std::thread> ts;
  ts.emplace_back([&] { errs[0] = EchoVia(fwd, 16u << 20); });
  ts.emplace_back([&] { errs[1] = EchoViaSocks(socks, echo.port(), 16u << 20); });
  ts.emplace_back([&] { errs[2] = EchoVia(rev, 16u << 20); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(errs, std::vector<std::string>(3));
  EXPECT_TRUE(cl.Running());
  EXPECT_EQ(cl.Log().find("Retrying"), std::string::npos) << cl.Log();
}

// TLS mode through zyld's "/tunnel": the client dials the route itself and
// trusts the test CA through SSL_CERT_FILE.
TEST_F(TunnelEndToEnd, TlsModeThroughZyld) {
  EchoServer echo;
  int fwd = FreePort(), socks = FreePort(), rev = FreePort();
  std::string users = Users({{"alice:pw", {Rule(echo.target()), Rule("R:127.0.0.1:" + std::to_string(rev)), "^:$"}}});
  int port = 0;
  std::string ca;
  auto& zyld = StartZyld({"--keyseed", "e2e-seed", "--authfile", users, "--socks5", "--reverse"}, &port, &ca);
  ASSERT_TRUE(zyld.Running());

  std::string conf = Record("alice", Token("auth0|alice"));
  auto env = ClientEnv(conf);
  env.push_back("SSL_CERT_FILE=" + ca);
  auto& cl = StartClient("client",
                         {"--auth", "alice:pw", "https://127.0.0.1:" + std::to_string(port), Fwd(fwd, echo.target()),
                          "127.0.0.1:" + std::to_string(socks) + ":socks", "R:" + Fwd(rev, echo.target())},
                         env);
  ASSERT_TRUE(Connected(cl)) << cl.Log() << zyld.Log();
  EXPECT_EQ(cl.Count("connecting to wss://127.0.0.1:" + std::to_string(port) + "/tunnel w/"), 1) << cl.Log();
  EXPECT_TRUE(HasLine(zyld.Log(), "alice")) << zyld.Log();

  EXPECT_EQ(EchoVia(fwd, 256u << 20), "");
  EXPECT_EQ(EchoViaSocks(socks, echo.port(), 64u << 20), "");
  ASSERT_TRUE(WaitFor([&] { return Accepts(rev); })) << zyld.Log();
  EXPECT_EQ(EchoVia(rev, 64u << 20), "");

  // zyld keeps serving while it lives: the session ends with the client,
  // and so does the reverse listener it held.
  cl.Signal(SIGTERM);
  EXPECT_NE(Ended(cl), -1);
  EXPECT_TRUE(WaitFor([&] { return !Accepts(rev); })) << zyld.Log();
  EXPECT_TRUE(zyld.Running());
}

// zylc's in-process tunnel through its own "/tunnel" websocket to a real
// zyld: started on the debug API, checked before it starts, and a bad
// request leaves zylc running.
TEST_F(TunnelEndToEnd, ConnectTunnelThroughZylc) {
  EchoServer echo;
  std::string users = Users({{"alice:pw", {Rule(echo.target())}}});
  int port = 0;
  std::string ca;
  auto& zyld = StartZyld({"--keyseed", "e2e-seed", "--authfile", users}, &port, &ca);
  ASSERT_TRUE(zyld.Running());

  // zylc outside VPN mode: the same record admits it at the hub and its
  // tunnel at the tunnel server.
  std::string home = Record("alice", Token("auth0|alice"));
  testsupport::WriteFile(home + "/.zylc.toml", "[Server]\ncertificate = \"" + ca + "\"\n");
  int dport = FreePort();
  procs.push_back(std::make_unique<Child>(
      std::vector<std::string>{ZYLC_BIN, "--url", "127.0.0.1", "--port", std::to_string(port), "--pair", "the-pair",
                               "--debugport", std::to_string(dport)},
      home, ClientEnv(home), dir + "/zylc.log"));
  Child& zylc = *procs.back();
  ASSERT_TRUE(WaitFor([&] { return zylc.Count("Connection is Ready") >= 1 || !zylc.Running(); })) << zylc.Log();
  ASSERT_TRUE(WaitFor([&] { return CanConnect(dport) || !zylc.Running(); })) << zylc.Log();

  auto connect = [&](const std::string& life, const std::string& params) {
    subproc::Options o;
    o.argv = {"/usr/bin/curl", "-s", "-g", "--max-time", "60",
              "http://127.0.0.1:" + std::to_string(dport) + "/debug/ConnectTunnel?pair=the-pair&Life=" + life +
                  "&Params=" + httpx::QueryEscape(params)};
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    return subproc::Run(o).out;
  };
  std::string server = "-auth alice:pw https://127.0.0.1:" + std::to_string(port);
  int p1 = FreePort(), p2 = FreePort();
  struct Case {
    std::string life, params, answer;
    int listens;  // a forward port that must then accept (0: none)
  } cases[] = {
      {"permanent", "-bogus " + server + " " + Fwd(p1, echo.target()), R"("TunnelArg Failed")", 0},
      {"permanent", server, R"("TunnelArg Failed")", 0},
      {"temporary", server + " R:socks", R"("TunnelArg Failed")", 0},
      {"permanent", "--TLS=false -auth alice:pw ws://127.0.0.1:1 " + Fwd(p1, echo.target()), R"("TunnelArg Failed")",
       0},
      {"permanent", server + " " + Fwd(p1, echo.target()), R"("TunnelArg started")", p1},
      // The permanent websocket carries its tunnel: a second one is refused.
      {"permanent", server + " " + Fwd(p2, echo.target()), R"("TunnelArg Failed")", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.life + " " + c.params);
    EXPECT_EQ(connect(c.life, c.params), c.answer);
    EXPECT_TRUE(zylc.Running()) << zylc.Log();
    if (c.listens) {
      // The listener opens before the connection: wait for the latter.
      ASSERT_TRUE(Connected(zylc)) << zylc.Log() << zyld.Log();
      EXPECT_EQ(EchoVia(c.listens, 64u << 20), "") << zylc.Log() << zyld.Log();
    }
  }
  EXPECT_FALSE(Accepts(p2));
  EXPECT_TRUE(HasLine(zyld.Log(), "alice")) << zyld.Log();
  EXPECT_EQ(zylc.Count("client: Connected (Latency "), 1) << zylc.Log();
  EXPECT_TRUE(zyld.Running());
}

// Admission end to end: each refusal ends the client with status 1 and the
// server's reason, without a retry, and leaves no listener behind, on either
// side; the server goes on. VPN mode admits a user the auth file lacks.
TEST_F(TunnelEndToEnd, RefusalsEndTheClientAndLeaveNoListener) {
  EchoServer echo, other;
  int rev = FreePort(), revDenied = FreePort();
  std::string users = Users({{"alice:pw", {Rule(echo.target()), Rule("R:127.0.0.1:" + std::to_string(rev))}}});
  std::vector<std::string> common = {"--key", "e2e-seed", "--authfile", users};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), common.begin(), common.end());
    return extra;
  };
  TunnelServer servers[] = {
      StartServer("server-reverse", with({"--reverse"})),
      StartServer("server-plain", with({})),
      StartServer("server-vpn", with({"--reverse"}), true),
  };
  enum Srv { kReverse, kPlain, kVpn };
  for (auto& s : servers) ASSERT_TRUE(s.proc);
  const std::string alice = Record("alice", Token("auth0|alice"));
  const std::string mallory = Record("mallory", Token("auth0|mallory"));
  const std::string empty = Record("empty", "");
  // The maker's site answers after the server has stopped waiting for the
  // configuration: the client asks only after its probes.
  SlowSite slow(idp->Dir() + "/tls.pem", idp->Dir() + "/tls.key", 11s);

  struct Case {
    std::string name;
    Srv srv;
    std::string conf;
    std::string remote;  // beside a forward to the echo service
    std::string text;    // in the client's output
    int revPort = 0;     // a reverse port the server must not listen on
    bool wrongFingerprint = false;
    bool slowSite = false;
    bool admitted = false;
  } cases[] = {
      {"wrong fingerprint", kReverse, alice, "", "client: Invalid fingerprint (" + servers[kReverse].fingerprint + ")",
       0, true},
      {"no token", kReverse, empty, "", "Authentication Failed\n"},
      {"unknown user", kReverse, mallory, "", "client: server: invalid user mallory\n"},
      {"remote not allowed", kReverse, alice, Fwd(FreePort(), other.target()),
       "client: server: access to '" + other.target() + "' denied\n"},
      {"reverse not enabled", kPlain, alice, "R:" + Fwd(rev, echo.target()),
       "client: server: Reverse port forwaring not enabled on server\n", rev},
      {"reverse not allowed for the user", kReverse, alice, "R:" + Fwd(revDenied, echo.target()),
       "client: server: access to 'R:127.0.0.1:" + std::to_string(revDenied) + "' denied\n", revDenied},
      {"no config within 10 s", kReverse, alice, "R:" + Fwd(rev, echo.target()), "client: Config verification failed\n",
       rev, false, true},
      {"VPN mode admits an unknown user", kVpn, mallory, "", "client: Connected (Latency ", 0, false, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& srv = servers[c.srv];
    int fwd = FreePort();
    std::string fp = srv.fingerprint;
    if (c.wrongFingerprint) fp[0] = fp[0] == '0' ? '1' : '0';
    std::vector<std::string> args = {"--TLS=false", "--fingerprint", fp, "--auth", "alice:pw", srv.url(),
                                     Fwd(fwd, echo.target())};
    if (!c.remote.empty()) args.push_back(c.remote);
    const std::string record = ReadFile(c.conf + "/.config/zylvanta/credentials.db");
    auto& cl = StartClient("client-" + std::to_string(++n), args, ClientEnv(c.conf, c.slowSite ? slow.Url() : ""));
    if (c.admitted) {
      ASSERT_TRUE(Connected(cl)) << cl.Log() << srv.proc->Log();
      EXPECT_EQ(EchoVia(fwd, 4u << 20), "");
      EXPECT_TRUE(HasLine(srv.proc->Log(), "mallory")) << srv.proc->Log();
      cl.Signal(SIGTERM);
      EXPECT_NE(Ended(cl), -1);
      continue;
    }
    EXPECT_EQ(Ended(cl), 1) << cl.Log();
    EXPECT_NE(cl.Log().find(c.text), std::string::npos) << cl.Log();
    EXPECT_EQ(cl.Count("Retrying"), 0) << cl.Log();
    EXPECT_EQ(cl.Count("client: Connected"), 0) << cl.Log();
    // A refusal is no reason to log in anew: the record is as it was.
    EXPECT_TRUE(ReadFile(c.conf + "/.config/zylvanta/credentials.db") == record) << "the client logged in anew";
    // Checked once the client has gone: nothing of its run listens.
    EXPECT_FALSE(Accepts(fwd));
    if (c.revPort) {
      EXPECT_FALSE(Accepts(c.revPort)) << srv.proc->Log();
    }
    EXPECT_TRUE(srv.proc->Running()) << srv.proc->Log();
  }
  // The servers still admit a good client after all that.
  int fwd = FreePort();
  auto& good = StartClient("client-good",
                           {"--TLS=false", "--fingerprint", servers[kReverse].fingerprint, "--auth", "alice:pw",
                            servers[kReverse].url(), Fwd(fwd, echo.target()), "R:" + Fwd(rev, echo.target())},
                           ClientEnv(alice));
  ASSERT_TRUE(Connected(good)) << good.Log();
  EXPECT_EQ(EchoVia(fwd, 4u << 20), "");
  ASSERT_TRUE(WaitFor([&] { return Accepts(rev); }));
  EXPECT_EQ(EchoVia(rev, 4u << 20), "");
}

// Plain mode across a restart of the server: the client says
// "Disconnected", retries from 100 ms, keeps its listener meanwhile, and
// the forwards work again once the server is back with the same key.
TEST_F(TunnelEndToEnd, PlainModeSurvivesAServerRestart) {
  EchoServer echo;
  int fwd = FreePort(), rev = FreePort();
  std::string users = Users({{"alice:pw", {Rule(echo.target()), Rule("R:127.0.0.1:" + std::to_string(rev))}}});
  std::vector<std::string> flags = {"-v", "--reverse", "--key", "e2e-seed", "--authfile", users};
  auto srv = StartServer("server-1", flags);
  ASSERT_TRUE(srv.proc);
  auto& cl = StartClient("client",
                         {"-v", "--TLS=false", "--fingerprint", srv.fingerprint, "--auth", "alice:pw", srv.url(),
                          Fwd(fwd, echo.target()), "R:" + Fwd(rev, echo.target())},
                         ClientEnv(Record("alice", Token("auth0|alice"))));
  ASSERT_TRUE(Connected(cl)) << cl.Log();
  auto connectedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(EchoVia(fwd, 16u << 20), "");
  // The restart comes while the connection is quiet: both ends are done with
  // the channel (an end in the middle of a write is an error, not a
  // disconnect).
  ASSERT_TRUE(WaitFor([&] { return cl.Count(": Close (sent ") >= 1 && srv.proc->Count(": Close (sent ") >= 1; }))
      << cl.Log() << srv.proc->Log();

  srv.proc->Signal(SIGTERM);
  ASSERT_NE(Ended(*srv.proc), -1) << srv.proc->Log();
  ASSERT_TRUE(WaitFor([&] { return cl.Count("client: Retrying in 100ms...") >= 1; })) << cl.Log();
  std::string log = cl.Log();
  auto disconnected = log.find("client: Disconnected\n");
  ASSERT_NE(disconnected, std::string::npos) << log;
  EXPECT_LT(disconnected, log.find("client: Retrying in 100ms...")) << log;
  // While disconnected the listener stays and closes what it accepts.
  int fd = Dial(fwd);
  ASSERT_GE(fd, 0);
  char ch;
  EXPECT_LE(::recv(fd, &ch, 1, 0), 0);
  ::close(fd);

  auto again = StartServer("server-2", flags, false, srv.port);
  ASSERT_TRUE(again.proc);
  EXPECT_EQ(again.fingerprint, srv.fingerprint);
  ASSERT_TRUE(Connected(cl, 2)) << cl.Log();
  EXPECT_EQ(EchoVia(fwd, 16u << 20), "");
  ASSERT_TRUE(WaitFor([&] { return Accepts(rev); }));
  EXPECT_EQ(EchoVia(rev, 16u << 20), "");

  // SIGUSR2 (listened for from a second after the start, which the first
  // connection already followed) prints the statistics and ends nothing.
  std::this_thread::sleep_until(connectedAt + 1500ms);
  cl.Signal(SIGUSR2);
  EXPECT_TRUE(WaitFor([&] { return cl.Count("Stats: ") >= 1 || !cl.Running(); })) << cl.Log();
  EXPECT_TRUE(cl.Running());
}

}  // namespace
}  // namespace zyltunneltest
