// Runs the real zyld on loopback ports chosen at run time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "pkg/util/subproc/subproc.h"
#include "tests/support/child.h"
#include "tests/support/net.h"
#include "tests/support/sanitizer.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

// zyld is built next to this test.
std::string Zyld() { return (fs::read_symlink("/proc/self/exe").parent_path() / "zyld").string(); }

// A listening socket on every interface, held while it lives.
struct Holder {
  int fd = -1;
  int port = 0;
  explicit Holder(int want = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(want));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Holder() {
    if (fd >= 0) ::close(fd);
  }
};

int FreePort() { return Holder().port; }

using testsupport::CanConnect;

class Zyl : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "zyld_XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  std::vector<std::string> Env() const { return {"PATH=/usr/bin:/bin", "HOME=" + dir_}; }

  // Runs zyld to its end (at most 20 s, then killed 5 s after the TERM).
  subproc::Output Run(std::vector<std::string> args) {
    std::vector<std::string> argv = {"timeout", "-k", "5", "20", Zyld()};
    argv.insert(argv.end(), args.begin(), args.end());
    return subproc::Run({.argv = argv, .env = Env(), .dir = dir_});
  }

  // Starts zyld and waits until it accepts on port (or ends). These tests
  // are about how zyld takes its address and port from flags and files,
  // so the arguments are given whole rather than by the shared launcher.
  void Start(std::vector<std::string> args, int port) {
    std::vector<std::string> argv = {Zyld()};
    argv.insert(argv.end(), args.begin(), args.end());
    server_ = std::make_unique<testsupport::Child>(testsupport::ChildOptions{.argv = argv, .env = Env(), .dir = dir_});
    ASSERT_TRUE(testsupport::WaitFor([&] { return CanConnect(port) || !server_->Running(); }, std::chrono::seconds(15)));
    ASSERT_TRUE(server_->Running()) << "zyld did not listen on " << port;
  }

  struct Reply {
    int code = 0;
    std::string body;
  };
  // curl, returning the status and the body.
  Reply Curl(std::vector<std::string> extra, const std::string& url, bool mustConnect = true) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-o", dir_ + "/curl.out", "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    auto o = subproc::Run({.argv = argv, .env = Env()});
    if (mustConnect) {
      EXPECT_FALSE(o.error) << o.error.text() << o.err;
    }
    std::ifstream in(dir_ + "/curl.out");
    std::string body((std::istreambuf_iterator<char>(in)), {});
    return {std::atoi(o.out.c_str()), body};
  }

  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }

  // A certificate for 127.0.0.1 as new.crt / new.key under dir_/certs/.
  std::string MakeCerts() {
    std::string certdir = dir_ + "/certs/";
    fs::create_directories(certdir);
    auto o = subproc::Run(
        {.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                  "-keyout", certdir + "new.key", "-out", certdir + "new.crt"},
         .env = Env()});
    EXPECT_FALSE(o.error) << o.err;
    return certdir;
  }

  std::string dir_;
  std::unique_ptr<testsupport::Child> server_;
};

}  // namespace

TEST_F(Zyl, VersionHelpBadFlagsAndConfigFiles) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;          // standard output, exactly (when not "*")
    std::string errContains;  // a piece of standard error
  } cases[] = {
      {{"--version"}, 0, "Server version 2.0.3\n", ""},
      {{"--help"}, 2, "Options specified on command line are merged with <config-file>\n", "Usage of zyld: \n"},
      {{"-h"}, 2, "Options specified on command line are merged with <config-file>\n", "Usage of zyld: \n"},
      {{"--nosuch"}, 2, "unknown flag: --nosuch\n", "unknown flag: --nosuch\nUsage of zyld: \n"},
      {{"--port", "x"}, 2, "*", "invalid argument \"x\" for \"--port\" flag"},
      {{"--config-file", "zyld.yaml"}, 1, "", "Filename extension is invaild: zyld.yaml \n"},
      {{"--config-file", "missing.toml", "--version"}, 1, "", "Error reading config file, missing.toml\n"},
  };
  for (const auto& c : cases) {
    auto o = Run(c.args);
    EXPECT_EQ(o.status.code, c.exit) << c.args[0] << ": " << o.err;
    if (c.out != "*") {
      EXPECT_EQ(o.out, c.out) << c.args[0];
    }
    EXPECT_NE(o.err.find(c.errContains), std::string::npos) << c.args[0] << ": " << o.err;
  }
  // The two fatal lines of the configuration step carry the date and time.
  auto o = Run({"--config-file", "zyld.yaml"});
  EXPECT_TRUE(o.err.size() > 20 && o.err[4] == '/' && o.err[7] == '/' && o.err[10] == ' ') << o.err;
  // A port of the file that is no number fails the port search, whose
  // fatal line has no time stamp.
  Write(".zyld.toml", "[server]\nport = \"abc\"\nsearch = true\n");
  o = Run({});
  EXPECT_EQ(o.status.code, 1);
  EXPECT_EQ(o.err, "Fatal error: invalid port number abc, error strconv.Atoi: parsing \"abc\": invalid syntax\n");
}

TEST_F(Zyl, PortSearchWritesTheNextFreePortAndFlagsBeatTheFile) {
  // A busy first port whose successor is free.
  std::unique_ptr<Holder> busy;
  for (int i = 0; i < 20 && !busy; ++i) {
    auto h = std::make_unique<Holder>();
    if (h->port < 65535 && Holder(h->port + 1).fd >= 0) busy = std::move(h);
  }
  ASSERT_TRUE(busy);
  int first = busy->port;
  // The file names the port file and a port that the flag overrides; the
  // role comes from the file, the address from the flag.
  Write(".zyld.toml", "[Server]\nPort = 1\nLOG = \"port.txt\"\nsearch = true\n[infra]\nCONTROL = true\n");
  Start({"--port", std::to_string(first), "--url", "127.0.0.1"}, first + 1);
  std::ifstream in(dir_ + "/port.txt");
  std::string digits((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(digits, std::to_string(first + 1));
  auto r = Curl({}, "http://127.0.0.1:" + std::to_string(first + 1) + "/nope");
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

// The port file replaces whatever has its name: a symbolic link planted
// there is replaced, its target left as it was.
TEST_F(Zyl, PortFileNeverFollowsALink) {
  Write("victim", "precious");
  ASSERT_EQ(::symlink((dir_ + "/victim").c_str(), (dir_ + "/port.txt").c_str()), 0);
  int port = FreePort();
  Start({"--port", std::to_string(port), "--url", "127.0.0.1", "--search", "--log", "port.txt", "--control"}, port);
  std::ifstream v(dir_ + "/victim");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(v)), {}), "precious");
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ + "/port.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::ifstream in(dir_ + "/port.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), std::to_string(port));
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_NE(e.path().filename().string().rfind("port.txt.", 0), 0u) << "left behind: " << e.path();
}

TEST_F(Zyl, HttpsHomePageRangesAndErrors) {
  std::string certs = MakeCerts();
  Write("home.html", "<html><body>zylvanta home</body></html>\n");
  int port = FreePort();
  Start({"--workload", "--url", "127.0.0.1", "--port", std::to_string(port), "--certdir", certs}, port);
  std::string base = "https://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> ca = {"--cacert", certs + "new.crt"};
  struct Case {
    std::vector<std::string> extra;
    std::string path;
    int code;
    std::string body;
  } cases[] = {
      {{}, "/", 200, "<html><body>zylvanta home</body></html>\n"},
      {{"-H", "Range: bytes=6-11"}, "/", 206, "<body>"},
      {{"-X", "POST"}, "/", 405, "Method not allowed\n"},
      {{}, "/unknown", 404, "404 page not found\n"},
      {{}, "/api/v1/jobs/run", 401, "Required authorization token not found\n"},
  };
  for (const auto& c : cases) {
    auto extra = ca;
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    auto r = Curl(extra, base + c.path);
    EXPECT_EQ(r.code, c.code) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // Plain HTTP is not served there.
  auto r = Curl({}, "http://127.0.0.1:" + std::to_string(port) + "/", false);
  EXPECT_NE(r.code, 200);
}

TEST_F(Zyl, NoRoleAnswers404EverywhereAndControlAloneIsPlainHttp) {
  std::string certs = MakeCerts();
  Write("home.html", "home\n");
  int port = FreePort();
  Start({"--url", "127.0.0.1", "--port", std::to_string(port), "--certdir", certs}, port);
  for (std::string path : {"/", "/api/v1/project/projectCloud", "/ws"}) {
    auto r = Curl({"--cacert", certs + "new.crt"}, "https://127.0.0.1:" + std::to_string(port) + path);
    EXPECT_EQ(r.code, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  server_.reset();

  int plain = FreePort();
  Start({"--control", "--url", "127.0.0.1", "--port", std::to_string(plain), "--certdir", "/nonexistent/"}, plain);
  auto r = Curl({}, "http://127.0.0.1:" + std::to_string(plain) + "/");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "home\n");
  r = Curl({}, "http://127.0.0.1:" + std::to_string(plain) + "/api/v1/project/projectCloud");
  EXPECT_EQ(r.code, 401) << "the API needs its checks outside VPN mode";
}

TEST_F(Zyl, ListenerFailuresEndWith255) {
  int port = FreePort();
  auto o = Run({"--url", "127.0.0.1", "--port", std::to_string(port), "--certdir", dir_ + "/none/"});
  EXPECT_EQ(o.status.code, 255);
  EXPECT_EQ(o.err, "Fatal error: open " + dir_ + "/none/new.crt: no such file or directory\n" +
                       "Fatal error, running server\n");
  Holder busy;
  o = Run({"--control", "--url", "127.0.0.1", "--port", std::to_string(busy.port)});
  EXPECT_EQ(o.status.code, 255);
  EXPECT_NE(o.err.find("bind: address already in use\nFatal error, running server\n"), std::string::npos) << o.err;
}

TEST_F(Zyl, MainListenerFailureWhileTheDebugListenerStartsEndsWith255) {
  std::string certs = MakeCerts();
  Holder busy;
  // The debug listener's thread is still starting when the main listener
  // fails; every run must end with the failure's status, never a crash.
  // The race wants many runs, but a slow (sanitizer, loaded) machine gets
  // as many as fit in 30 s.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 50 && (i < 3 || std::chrono::steady_clock::now() < until); ++i) {
    auto o = Run({"--control", "--VPN", "--url", "127.0.0.1", "--port", std::to_string(busy.port), "--certdir", certs,
                  "--debugurl", "127.0.0.1", "--debugport", "0"});
    ASSERT_EQ(o.status.code, 255) << "run " << i << ": " << o.err;
    EXPECT_NE(o.err.find("bind: address already in use\nFatal error, running server\n"), std::string::npos) << o.err;
  }
}

namespace {

// A raw loopback connection to zyld.
struct RawConn {
  int fd = -1;
  explicit RawConn(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawConn() {
    if (fd >= 0) ::close(fd);
  }
  bool Send(const std::string& b) const { return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
  // Everything until the server closes (false when it does not within
  // the given time).
  bool ReadToClose(std::string& out, int seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char b[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return true;
      out.append(b, static_cast<size_t>(n));
    }
  }
};

long RssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

// Clients that have not proven anything cost zyld little: a checked
// request is refused on its header (no "100 Continue", its body never
// read), and connections that never finish their header are closed by the
// header time-out without growing the process.
TEST_F(Zyl, UnauthenticatedClientsHoldNoMemory) {
  if (testsupport::kAddressSanitizer)
    GTEST_SKIP() << "resident memory is not comparable under AddressSanitizer (shadow memory, quarantine)";
  Write("home.html", "home\n");
  int port = FreePort();
  Start({"--control", "--url", "127.0.0.1", "--port", std::to_string(port)}, port);

  for (std::string expect : {"Expect: 100-continue\r\n", ""}) {
    RawConn c(port);
    ASSERT_TRUE(c.Send("POST /api/v1/project/projectInit HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n" + expect +
                       "\r\n"));
    std::string all;
    EXPECT_TRUE(c.ReadToClose(all, 20)) << "the connection stayed open";
    EXPECT_EQ(all.substr(0, 12), "HTTP/1.1 401") << all;
    EXPECT_EQ(all.find("100 Continue"), std::string::npos) << all;
  }

  long before = RssKiB(server_->pid());
  std::vector<std::unique_ptr<RawConn>> slow;
  std::string header = "GET / HTTP/1.1\r\nHost: x\r\n";
  while (header.size() < (48u << 10)) header += "X-Filler: " + std::string(100, 'f') + "\r\n";
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<RawConn>(port));
    ASSERT_GE(slow.back()->fd, 0);
    ASSERT_TRUE(slow.back()->Send(header));
  }
  // A request on a fresh connection still goes through: they were read.
  auto r = Curl({}, "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(r.code, 200);
  long held = RssKiB(server_->pid());
  EXPECT_LT(held, 100 * 1024) << "RSS before " << before << " KiB";
  for (auto& c : slow) {
    std::string all;
    EXPECT_TRUE(c->ReadToClose(all, 30)) << "a partial header was kept open";
    EXPECT_EQ(all, "");
  }
}

// "/tunnel" belongs to the tunnel server built from the [tunnel] section:
// a request offering "zyltunnel-v3" is upgraded without a sub-protocol in
// the answer and meets the SSH server's identification; every other
// request, another tunnel version included, is a plain one (404 "Not
// found"). A section the tunnel server refuses ends zyld with 255.
TEST_F(Zyl, TunnelRouteServesTheTunnelServer) {
  namespace beast = boost::beast;
  namespace ws = beast::websocket;
  int port = FreePort();
  Write(".zyld.toml", "[tunnel]\nkey = \"seed\"\n");
  Start({"--control", "--data", "--pair", "p", "--url", "127.0.0.1", "--port", std::to_string(port)}, port);
  boost::asio::io_context io;
  ws::stream<beast::tcp_stream> s(io);
  beast::get_lowest_layer(s).connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  beast::get_lowest_layer(s).expires_after(std::chrono::seconds(20));
  s.set_option(ws::stream_base::decorator(
      [](ws::request_type& r) { r.set(beast::http::field::sec_websocket_protocol, "zyltunnel-v3"); }));
  ws::response_type res;
  s.handshake(res, "127.0.0.1", "/tunnel");
  EXPECT_EQ(res.count(beast::http::field::sec_websocket_protocol), 0u);
  s.binary(true);
  s.write(boost::asio::buffer(std::string("SSH-zyltunnel-v3-client\r\n")));
  beast::flat_buffer b;
  s.read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()).rfind("SSH-zyltunnel-v3-server\r\n", 0), 0u);
  beast::get_lowest_layer(s).close();

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/tunnel";
  const std::vector<std::string> upgrade = {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                                            "Sec-WebSocket-Version: 13", "-H",
                                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  } cases[] = {{"plain", {}}, {"another tunnel version", upgrade}};
  cases[1].extra.insert(cases[1].extra.end(), {"-H", "Sec-WebSocket-Protocol: zyltunnel-v2"});
  for (const auto& c : cases) {
    auto r = Curl(c.extra, url);
    EXPECT_EQ(r.code, 404) << c.name;
    EXPECT_EQ(r.body, "Not found") << c.name;
  }

  server_.reset();
  Write(".zyld.toml", "[tunnel]\nproxy = \"nohost\"\n");
  auto o = Run({"--control", "--data", "--pair", "p", "--url", "127.0.0.1", "--port", std::to_string(FreePort())});
  EXPECT_EQ(o.status.code, 255) << o.err;
  EXPECT_NE(o.err.find("Fatal error: server: Missing protocol (nohost)\n"), std::string::npos) << o.err;
  // The hub and jobs on the control role's plain HTTP listener: said at start.
  EXPECT_NE(o.err.find("Warning: the job runner and the session hub are served on plain HTTP"), std::string::npos)
      << o.err;
}

// The data role does not start without a pairing string (its "/ws" would
// admit anyone as the off-prem side); the error names the setting.
TEST_F(Zyl, DataRoleWithoutAPairingStringDoesNotStart) {
  for (std::vector<std::string> role : {std::vector<std::string>{"--data"}, {"--control", "--data"}}) {
    std::vector<std::string> args = role;
    args.insert(args.end(), {"--url", "127.0.0.1", "--port", std::to_string(FreePort()), "--certdir", MakeCerts()});
    auto o = Run(args);
    EXPECT_EQ(o.status.code, 255) << o.err;
    EXPECT_NE(o.err.find("the data role needs a pairing string: set pair"), std::string::npos) << o.err;
  }
}
