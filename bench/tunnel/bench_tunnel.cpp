// Bulk throughput through one SSH channel, ours against OpenSSH in the same
// run:
//   SshxChannel/<cipher>: our client and server joined by a loopback
//     websocket, one "zyltunnel" channel, data written into the channel on
//     one side and counted on the other.
//   ZyltunnelServerForward: TCP to TCP through the tunnel server as
//     `zyltunnel server` runs it (its own listener, websocket upgrade, token
//     admission, a channel per connection dialled by the server) and a
//     forward listener on the client side; the figure to hold against
//     OpenSshForward. Needs zylidp (built beside) for the token.
//   OpenSshForward: a TCP connection through `ssh -c aes128-gcm@openssh.com
//     -L` and the stock sshd on loopback, into a counting sink. Needs root
//     (a throwaway user with a key login) and openssh-server; skipped
//     otherwise.
//   TunnelClientForward/direct: the product's whole path as users run it:
//     the tunnel client (as `zyltunnel client --TLS=false` runs it, its
//     forward listener in front) and the tunnel server on its own listener.
//   TunnelClientForward/zyld: the same client in TLS mode through zyld's
//     "/tunnel" (a zyld process in its data role, test CA trusted through
//     SSL_CERT_FILE); the figure to hold against the direct one.
// The forwards also report cpu_ms_per_mib: the CPU every process of the
// run spent per MiB (the bench's own pushing and draining left out).
// ZYL_BENCH_MIB sets the amount (default 1024); ZYL_BENCH_BACK=1 sends it
// the other way through the forwards (target to connecting side).
//
//   build/bench/tunnel/bench_tunnel [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "bench/common/envcount.h"
#include "pkg/sshx/conn.h"
#include "pkg/sshx/ws_stream.h"
#include "pkg/util/subproc/subproc.h"
#include "pkg/zyltunnel/client/client.h"
#include "pkg/zyltunnel/server/server.h"
#include "pkg/zyltunnel/server/sshbridge.h"
#include "pkg/zyltunnel/share/remote.h"
#include "pkg/zyltunnel/share/tunnel.h"
#include "tests/idpsupport/local_idp.h"
#include "tests/support/ioloop.h"
#include "tests/support/net.h"
#include "tests/support/tls.h"
#include "tests/support/zyld.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// ZYL_BENCH_MIB in bytes: a whole number of MiB from 1 to 2^20, else 1024.
std::uint64_t Bytes() {
  return std::uint64_t{benchenv::EnvCount("ZYL_BENCH_MIB", 1024, 1, std::size_t{1} << 20)} << 20;
}

using Loop = testsupport::IoLoop;

void SshxChannel(benchmark::State& state, std::string cipher) {
  const std::uint64_t total = Bytes();
  for (auto _ : state) {
    state.PauseTiming();
    // Each side on its own thread, as client and server run on two hosts.
    Loop loop, serverLoop;
    tcp::acceptor acc(loop.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket cs(asio::make_strand(loop.ioc)), ss(asio::make_strand(serverLoop.ioc));
    cs.connect(acc.local_endpoint());
    acc.accept(ss);
    auto cws = std::make_unique<PlainWs>(boost::beast::tcp_stream(std::move(cs)));
    auto sws = std::make_unique<PlainWs>(boost::beast::tcp_stream(std::move(ss)));
    // Client frames are masked through the write buffer: a small one turns
    // each message into many small socket writes (the tunnel client sets
    // the same size).
    cws->write_buffer_bytes(256 << 10);
    cws->auto_fragment(false);
    sws->auto_fragment(false);
    std::thread th([&] { sws->accept(); });
    cws->handshake("127.0.0.1", "/tunnel");
    th.join();
    sshx::ServerConfig sc;
    sc.hostKey = sshx::Share(std::move(*sshx::EcdsaP256Generate()));
    sc.password = [](std::string_view, std::string_view) { return true; };
    sshx::ClientConfig cc;
    cc.ciphers = {cipher};
    auto server = sshx::Conn::Server(sshx::WebsocketStream(std::move(sws)), sc);
    auto client = sshx::Conn::Client(sshx::WebsocketStream(std::move(cws)), cc);
    std::promise<zerr::Error> ready;
    server->Start({});
    client->Start({.onReady = [&](zerr::Error e) { ready.set_value(e); }});
    if (auto e = ready.get_future().get(); e) {
      state.SkipWithError(e.text().c_str());
      return;
    }
    std::promise<std::uint64_t> got;
    server->AcceptChannels([&got](std::shared_ptr<sshx::Channel> ch) {
      ch->Accept();
      auto n = std::make_shared<std::uint64_t>(0);
      auto next = std::make_shared<std::function<void()>>();
      *next = [ch, n, next, &got] {
        ch->Read([ch, n, next, &got](zerr::Error e, std::string_view v) {
          if (e) {
            got.set_value(*n);
            *next = nullptr;
            return;
          }
          *n += v.size();
          (*next)();
        });
      };
      (*next)();
    });
    std::promise<zerr::Result<std::shared_ptr<sshx::Channel>>> opened;
    client->OpenChannel("sink:0", [&](auto r) { opened.set_value(std::move(r)); });
    auto ch = opened.get_future().get();
    if (!ch) {
      state.SkipWithError(ch.error().text().c_str());
      return;
    }
    std::string block(1 << 20, 'z');
    state.ResumeTiming();
    std::uint64_t sent = 0;
    auto push = std::make_shared<std::function<void(zerr::Error)>>();
    *push = [&, push](zerr::Error e) {
      if (e || sent >= total) {
        (*ch)->CloseWrite();
        *push = nullptr;
        return;
      }
      sent += block.size();
      (*ch)->Write(block, *push);
    };
    asio::post(loop.ioc, [push] { (*push)({}); });
    std::uint64_t n = got.get_future().get();
    state.PauseTiming();
    if (n != total) state.SkipWithError("short transfer");
    client->Close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * total));
}

subproc::Output Run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  subproc::Options o;
  o.argv = std::move(argv);
  o.input = std::move(input);
  return subproc::Run(o);
}

bool Connectable(unsigned short port) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

unsigned short FreePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Counts the bytes of the connections a sink accepts until total came.
std::uint64_t Drain(tcp::acceptor& sink, std::uint64_t total) {
  std::uint64_t n = 0;
  std::vector<char> buf(1 << 20);
  while (n < total) {
    tcp::socket s(sink.get_executor());
    boost::system::error_code ec;
    sink.accept(s, ec);
    if (ec) break;
    while (!ec) n += s.read_some(asio::buffer(buf), ec);
  }
  return n;
}

// Writes total bytes into a TCP connection to port.
bool Push(unsigned short port, std::uint64_t total, const std::string& block) {
  asio::io_context wioc;
  tcp::socket w(wioc);
  boost::system::error_code ec;
  w.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  for (std::uint64_t sent = 0; !ec && sent < total; sent += block.size()) asio::write(w, asio::buffer(block), ec);
  w.shutdown(tcp::socket::shutdown_send, ec);
  return !ec;
}

// CPU seconds (user and system) used so far by this process and by every
// live process below it (ssh, sshd and its session process, zyld).
double TreeCpuSeconds() {
  std::map<int, std::pair<int, double>> procs;  // pid: parent, CPU ticks
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long long ppid = 0, skip = 0, utime = 0, stime = 0;
    rest >> state >> ppid;
    for (int i = 0; i < 9; ++i) rest >> skip;
    rest >> utime >> stime;
    procs[std::stoi(name)] = {static_cast<int>(ppid), static_cast<double>(utime + stime)};
  }
  const int self = ::getpid();
  double ticks = 0;
  for (const auto& [pid, v] : procs) {
    for (int p = pid, hops = 0; p > 1 && hops < 64; ++hops) {
      if (p == self) {
        ticks += v.second;
        break;
      }
      auto it = procs.find(p);
      if (it == procs.end()) break;
      p = it->second.first;
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Writes total bytes into the first connection the sink accepts that
// asks for them (one byte; a set-up probe asks nothing), then ends it.
bool Feed(tcp::acceptor& sink, std::uint64_t total, const std::string& block) {
  for (;;) {
    tcp::socket s(sink.get_executor());
    boost::system::error_code ec;
    sink.accept(s, ec);
    if (ec) return false;
    char ask;
    if (asio::read(s, asio::buffer(&ask, 1), ec) != 1) continue;
    for (std::uint64_t sent = 0; !ec && sent < total; sent += block.size()) asio::write(s, asio::buffer(block), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
    return !ec;
  }
}

// Asks for the data over a TCP connection to port and reads it to its end;
// the count.
std::uint64_t Pull(unsigned short port) {
  asio::io_context ioc;
  tcp::socket r(ioc);
  boost::system::error_code ec;
  r.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) asio::write(r, asio::buffer("x", 1), ec);
  std::vector<char> buf(1 << 20);
  std::uint64_t n = 0;
  while (!ec) n += r.read_some(asio::buffer(buf), ec);
  return n;
}

// ZYL_BENCH_BACK=1: the forwards carry their data the other way, from
// the target back to the connecting side.
bool Back() {
  const char* v = std::getenv("ZYL_BENCH_BACK");
  return v && std::string(v) == "1";
}

// The timed rounds of a forward: each pushes total bytes into the forward's
// listener at fwdPort and counts what reaches the sink; a short count ends
// the benchmark with an error naming `via`. cpu_ms_per_mib is what every
// process of the run spent on it per MiB, the bench's own pushing and
// draining left out.
void ForwardRounds(benchmark::State& state, tcp::acceptor& sink, unsigned short fwdPort, std::uint64_t total,
                   const std::string& via) {
  std::string block(1 << 20, 'z');
  double own = 0;
  const double before = TreeCpuSeconds();
  const bool back = Back();
  for (auto _ : state) {
    if (state.error_occurred()) break;
    std::promise<std::uint64_t> got;
    double sinkCpu = 0;
    std::thread sinkSide([&] {
      double t0 = ThreadCpuSeconds();
      if (back) {
        Feed(sink, total, block);
        got.set_value(0);
      } else {
        got.set_value(Drain(sink, total));
      }
      sinkCpu = ThreadCpuSeconds() - t0;
    });
    double t0 = ThreadCpuSeconds();
    std::uint64_t pulled = 0;
    if (back)
      pulled = Pull(fwdPort);
    else
      Push(fwdPort, total, block);
    own += ThreadCpuSeconds() - t0;
    std::uint64_t n = got.get_future().get();
    sinkSide.join();
    own += sinkCpu;
    if ((back ? pulled : n) != total) state.SkipWithError(("short transfer through " + via).c_str());
  }
  const double spent = TreeCpuSeconds() - before - own;
  const double mib = static_cast<double>(static_cast<std::size_t>(state.iterations()) * total) / (1 << 20);
  if (mib > 0) state.counters["cpu_ms_per_mib"] = spent * 1000 / mib;
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * total));
}

void OpenSshForward(benchmark::State& state) {
  namespace fs = std::filesystem;
  if (geteuid() != 0 || access("/usr/sbin/sshd", X_OK) != 0 || access("/usr/bin/ssh", X_OK) != 0) {
    state.SkipWithError("needs root, /usr/sbin/sshd and /usr/bin/ssh");
    return;
  }
  char tmpl[] = "/tmp/sshx-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  chmod(dir.c_str(), 0755);  // sshd reads the key list as the user
  std::string user = "zylbench" + std::to_string(getpid());
  std::string home = dir + "/home";
  fs::create_directories("/run/sshd");
  Run({"useradd", "-m", "-d", home, "-N", "-s", "/bin/sh", user});
  // A new account is locked ("!"), which sshd refuses even for a key login.
  Run({"usermod", "-p", "*", user});
  Run({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", dir + "/host"});
  Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/id"});
  fs::create_directories(home + "/.ssh");
  fs::copy_file(dir + "/id.pub", home + "/.ssh/authorized_keys", fs::copy_options::overwrite_existing);
  Run({"chown", "-R", user, home});
  unsigned short sshPort = FreePort(), fwdPort = FreePort();
  std::ofstream(dir + "/sshd_config") << "Port " << sshPort << "\nListenAddress 127.0.0.1\nHostKey " << dir
                                      << "/host\nPubkeyAuthentication yes\nPasswordAuthentication no\nUsePAM no\n"
                                         "StrictModes no\nAllowUsers "
                                      << user << "\nPidFile " << dir << "/sshd.pid\n";
  subproc::Options so;
  so.argv = {"/usr/sbin/sshd", "-D", "-f", dir + "/sshd_config", "-E", dir + "/sshd.log"};
  auto sshd = subproc::Process::Start(so);

  Loop loop;
  tcp::acceptor sink(loop.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  unsigned short sinkPort = sink.local_endpoint().port();
  for (int i = 0; i < 100 && !Connectable(sshPort); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  subproc::Options co;
  co.argv = {"ssh", "-N", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
             "BatchMode=yes", "-i", dir + "/id", "-c", "aes128-gcm@openssh.com", "-p", std::to_string(sshPort),
             "-L", std::to_string(fwdPort) + ":127.0.0.1:" + std::to_string(sinkPort), user + "@127.0.0.1"};
  auto ssh = subproc::Process::Start(co);
  for (int i = 0; i < 200 && !Connectable(fwdPort); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::uint64_t total = Bytes();
  if (!Connectable(fwdPort)) {
    std::ifstream f(dir + "/sshd.log");
    std::string log((std::istreambuf_iterator<char>(f)), {});
    state.SkipWithError(("ssh -L did not come up; sshd log: " + log).c_str());
  }
  // The probes that waited for the forward show up in the sink as empty
  // connections: Drain takes connections until all the data came.
  ForwardRounds(state, sink, fwdPort, total, "ssh -L");
  if (ssh) {
    (void)ssh->Signal(SIGTERM);  // reaped by the Wait
    ssh->Wait();
  }
  if (sshd) {
    (void)sshd->Signal(SIGTERM);
    sshd->Wait();
  }
  Run({"userdel", user});
  fs::remove_all(dir);
}

void ZyltunnelServerForward(benchmark::State& state) {
  namespace fs = std::filesystem;
  const std::uint64_t total = Bytes();
  std::string idpBin = ZYLIDP_BIN;
  if (access(idpBin.c_str(), X_OK) != 0) {
    state.SkipWithError(("needs " + idpBin).c_str());
    return;
  }
  char tmpl[] = "/tmp/tunnel-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto idp = idpsupport::LocalIdp::Start(idpBin, dir + "/idp");
  if (!idp) {
    state.SkipWithError("zylidp did not start");
    return;
  }
  const std::string aud = "https://bench.test/api/v1";
  idtoken::Configure(idp->SettingsFor(aud, "https://bench.test"));
  auto srv = server::Server::NewServer({.Auth = "bench:pw"});
  if (!srv || (*srv)->Start("127.0.0.1", "0")) {
    state.SkipWithError("tunnel server did not start");
    return;
  }
  Loop loop, sinkLoop;
  tcp::acceptor sink(sinkLoop.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The client: a websocket to the server, SSH inside, the forward's
  // listener in front.
  tcp::socket cs(asio::make_strand(loop.ioc));
  cs.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>((*srv)->Port())));
  auto cws = std::make_unique<PlainWs>(boost::beast::tcp_stream(std::move(cs)));
  cws->write_buffer_bytes(256 << 10);
  cws->auto_fragment(false);
  cws->set_option(boost::beast::websocket::stream_base::decorator([](boost::beast::websocket::request_type& r) {
    r.set(boost::beast::http::field::sec_websocket_protocol, "zyltunnel-v3");
  }));
  cws->handshake("127.0.0.1", "/");
  sshx::ClientConfig cc;
  cc.user = "bench";
  cc.password = "pw";
  auto client = sshx::Conn::Client(sshx::WebsocketStream(std::move(cws)), cc);
  std::promise<zerr::Error> ready;
  client->Start({.onReady = [&](zerr::Error e) { ready.set_value(e); }});
  if (auto e = ready.get_future().get(); e) {
    state.SkipWithError(e.text().c_str());
    return;
  }
  auto o = idp->Valid(aud);
  o.sub = "auth0|bench";
  unsigned short fwdPort = FreePort();
  share::Remote remote{.LocalHost = "127.0.0.1",
                       .LocalPort = std::to_string(fwdPort),
                       .RemoteHost = "127.0.0.1",
                       .RemotePort = std::to_string(sink.local_endpoint().port())};
  share::Config cfg{.Version = std::string(share::kBuildVersion), .Remotes = {remote}, .ZylToken = idp->Mint(o)};
  std::promise<std::pair<bool, std::string>> admitted;
  client->Request("config", true, share::EncodeConfig(cfg),
                  [&](zerr::Error, bool ok, std::string d) { admitted.set_value({ok, d}); });
  if (auto a = admitted.get_future().get(); !a.first) {
    state.SkipWithError(("refused: " + a.second).c_str());
    return;
  }
  std::weak_ptr<sshx::Conn> weak = client;
  share::TCPProxy proxy(share::Logger("client"),
                        [weak]() -> std::shared_ptr<share::ChannelOpener> {
                          return std::make_shared<server::ConnOpener>(weak);
                        },
                        0, remote);
  auto cancel = std::make_shared<share::Cancel>();
  if (auto err = proxy.Start(cancel)) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  ForwardRounds(state, sink, fwdPort, total, "the tunnel server");
  cancel->Trigger();
  client->Close();
  srv->reset();
  idp.reset();
  fs::remove_all(dir);
}

// The tunnel client forwarding total bytes into the sink, through the
// tunnel server on its own listener (direct) or through zyld's "/tunnel".
void TunnelClientForward(benchmark::State& state, bool viaZyld) {
  namespace fs = std::filesystem;
  const std::uint64_t total = Bytes();
  for (const char* bin : {ZYLIDP_BIN, ZYLD_BIN}) {
    if (access(bin, X_OK) != 0) {
      state.SkipWithError((std::string("needs ") + bin).c_str());
      return;
    }
  }
  char tmpl[] = "/tmp/tunnel-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  auto idp = idpsupport::LocalIdp::Start(ZYLIDP_BIN, dir + "/idp");
  if (!idp) {
    state.SkipWithError("zylidp did not start");
    return;
  }
  const std::string aud = "https://bench.test/api/v1", ns = "https://bench.test";
  std::unique_ptr<server::Server> direct;
  std::unique_ptr<testsupport::Zyld> zyld;  // stopped with SIGTERM when the run ends
  client::Config cc;
  cc.Auth = "bench:pw";
  cc.MaxRetryCount = 0;
  if (!viaZyld) {
    idtoken::Configure(idp->SettingsFor(aud, ns));
    auto srv = server::Server::NewServer({.Auth = "bench:pw"});
    if (!srv || (*srv)->Start("127.0.0.1", "0")) {
      state.SkipWithError("tunnel server did not start");
      return;
    }
    direct = std::move(*srv);
    cc.Server = "127.0.0.1:" + std::to_string(direct->Port());
    cc.Fingerprint = direct->Fingerprint();
  } else {
    auto pki = testsupport::MakeZyldPki(dir);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir};
    for (auto& e : idp->EnvFor(aud, ns)) env.push_back(e);
    zyld = std::make_unique<testsupport::Zyld>(
        testsupport::ZyldOptions{.bin = ZYLD_BIN,
                                 .args = {"--data", "--pair", "bench", "--certdir", dir + "/certs/", "--auth", "bench:pw"},
                                 .env = std::move(env),
                                 .dir = dir,
                                 .stopSignal = SIGTERM});
    if (!zyld->serving()) {
      state.SkipWithError("zyld did not listen");
      return;
    }
    int port = zyld->port();
    ::setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
    cc.Server = "https://127.0.0.1:" + std::to_string(port);
    cc.TLS = true;
  }
  Loop sinkLoop;
  tcp::acceptor sink(sinkLoop.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  unsigned short fwdPort = FreePort();
  cc.Remotes = {"127.0.0.1:" + std::to_string(fwdPort) + ":127.0.0.1:" + std::to_string(sink.local_endpoint().port())};
  auto o = idp->Valid(aud);
  o.sub = "auth0|bench";
  cc.Token = [token = idp->Mint(o)]() -> zerr::Result<std::string> { return token; };
  auto connected = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  share::LogCapture cap([connected, once](std::string_view line) {
    if (line.find("client: Connected (Latency ") != std::string_view::npos && !once->exchange(true))
      connected->set_value();
  });
  auto cl = client::NewClient(cc);
  if (!cl) {
    state.SkipWithError(cl.error().text().c_str());
    return;
  }
  auto cancel = std::make_shared<share::Cancel>();
  if (auto err = (*cl)->Start(cancel)) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  if (connected->get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    state.SkipWithError("the tunnel client did not connect");
  }
  ForwardRounds(state, sink, fwdPort, total, "the tunnel client");
  (void)(*cl)->Close();
  (void)(*cl)->Wait();
  cancel->Trigger();
  cl->reset();
}

BENCHMARK_CAPTURE(SshxChannel, aes128_gcm, std::string("aes128-gcm@openssh.com"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(SshxChannel, chacha20_poly1305, std::string("chacha20-poly1305@openssh.com"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(ZyltunnelServerForward)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(OpenSshForward)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(TunnelClientForward, direct, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(TunnelClientForward, zyld, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
