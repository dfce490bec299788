// One side of a whole-file fetch between two processes, for run.sh:
//
//   zylxfer serve  --listen 127.0.0.1:PORT --cert C --key K
//       the on-prem side, taking direct connections on wss://.../direct
//   zylxfer onprem --url wss://HOST:PORT/ws --ca CA --pair P
//       the on-prem side, admitted by a hub
//   zylxfer fetch  --url URL --ca CA [--pair P] --src REMOTE --dst LOCAL [--window BYTES]
//       the cloud side: copies REMOTE into LOCAL (Getfile from each
//       announced offset, passthrough = this host's name, as the client
//       library calls it) and prints one line:
//       "MiB/s <x> cpu_s_per_GiB <y> peak_rss_MiB <z> bytes <n>"
//       With --pair it is admitted by a hub first. --window: the reply
//       window each request advertises (default: the client library's;
//       0: none, as a caller without windows).
//   zylxfer stream --url URL --ca CA [--pair P] --src LOCAL --dst REMOTE
//       the cloud side of a write-through stream: writes LOCAL to the
//       on-prem side's REMOTE in blocks of 1 MiB (as the NFS module's
//       writes arrive), closes the stream and prints the line of fetch.
//
// The serving sides run until they get SIGTERM or SIGINT.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "app/zylrpc/service.h"
#include "app/zylrpc/transfer.h"
#include "pkg/birpc/wetsock/codec.h"
#include "pkg/httpx/router.h"
#include "pkg/httpx/server.h"
#include "pkg/httpx/websocket.h"
#include "pkg/util/iospin/iospin.h"
#include "pkg/util/zlog/log.h"
#include "tests/zylrpc_transfer/drivers.h"

namespace {

std::map<std::string, std::string> Flags(int argc, char** argv) {
  std::map<std::string, std::string> f;
  for (int i = 2; i + 1 < argc; i += 2) f[argv[i]] = argv[i + 1];
  return f;
}

double CpuSeconds() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// SIGTERM and SIGINT: what ends a serving side.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void WaitForSignal() {
  sigset_t set = StopSignals();
  int sig = 0;
  sigwait(&set, &sig);
}

// The line run.sh reads: throughput, CPU seconds per GiB and peak RSS of
// this process, and the bytes moved.
void PrintFigures(std::int64_t bytes, double secs, double cpu) {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("MiB/s %.1f cpu_s_per_GiB %.2f peak_rss_MiB %.0f bytes %lld\n",
              static_cast<double>(bytes) / (1 << 20) / secs, cpu / (static_cast<double>(bytes) / (1 << 30)),
              static_cast<double>(ru.ru_maxrss) / 1024.0, static_cast<long long>(bytes));
}

// Wall-clock and CPU seconds from its construction on.
struct Stopwatch {
  const double c0 = CpuSeconds();
  const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  double Secs() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); }
  double Cpu() const { return CpuSeconds() - c0; }
};

std::shared_ptr<birpc::Registry> Registry(bool onprem) {
  auto r = birpc::NewRegistry();
  if (onprem) zylrpc::Register(*r, std::make_shared<zylrpc::OnpremRpc>());
  else zylrpc::Register(*r, std::make_shared<zylrpc::OffpremRpc>());
  return r;
}

// Dials url; with a pairing string, is admitted by the hub first.
std::shared_ptr<wetsock::Conn> Connect(boost::asio::io_context& ioc, const std::string& url, const std::string& ca,
                                       const std::string& pair, bool onprem) {
  wetsock::DialOptions o;
  o.caFile = ca;
  auto c = wetsock::Dial(ioc, url, o);
  if (!c) {
    std::fprintf(stderr, "dial %s: %s\n", url.c_str(), c.error().text().c_str());
    std::exit(1);
  }
  if (!pair.empty()) {
    std::string frame = std::string(R"({"type":"auth","onprem":)") + (onprem ? "true" : "false") + R"(,"pair":")" +
                        pair + R"(","vpn":true,"token":"","name":"","email":""})";
    std::string reply;
    if ((*c)->WriteText(frame) || (*c)->Read(reply) || reply.find("\"yes\"") == std::string::npos) {
      std::fprintf(stderr, "not admitted: %s\n", reply.c_str());
      std::exit(1);
    }
  }
  return *c;
}

// An endpoint over a websocket to --url (admitted by the hub with --pair),
// served on a thread of its own, the connection's io on another. Close (or
// the destructor) ends the connection and joins both.
class Session {
 public:
  Session(std::map<std::string, std::string>& f, bool onprem) {
    io_ = std::thread([this] { iospin::Run(ioc_); });
    ep = birpc::Endpoint::New(nullptr, Registry(onprem));
    wetsock::ReRegisterCodec(Connect(ioc_, f["--url"], f["--ca"], f["--pair"], onprem), *ep);
    serve_ = std::thread([this] { (void)ep->Serve(); });
  }
  ~Session() { Close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Returns once the endpoint serves, so that a first call has a reader.
  void WaitServing() const {
    while (!ep->Serving()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Close() {
    if (!serve_.joinable()) return;
    wetsock::ResetCodec(*ep);
    serve_.join();
    work_.reset();
    ioc_.stop();
    io_.join();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(ioc_);
  std::thread io_, serve_;

 public:
  // Declared last, so it is destroyed before the io_context.
  std::shared_ptr<birpc::Endpoint> ep;
};

int Serve(std::map<std::string, std::string>& f) {
  auto reg = Registry(true);
  auto root = httpx::Router::New();
  root->Handle("/direct", [reg](httpx::ResponseWriter& w, httpx::Request& r) {
    // As the hub upgrades its sessions: large write buffer, no compression,
    // and every message one frame (Beast would otherwise cut an unmasked
    // message into frames of its write buffer's size).
    httpx::UpgradeOptions uo;
    uo.writeBufferBytes = 50u << 20;
    uo.checkOrigin = httpx::AnyOrigin;
    auto up = httpx::Upgrade(w, r, uo);
    if (!up) return;
    auto* tls = std::get_if<std::unique_ptr<httpx::TlsWebSocket>>(&up->ws);
    if (!tls) return;
    (*tls)->auto_fragment(false);
    auto ep = wetsock::NewEndpoint(reg, wetsock::FromTls(std::move(*tls)));
    (void)ep->Serve();
  });
  httpx::Server server(std::static_pointer_cast<const httpx::Router>(root));
  auto err = server.ListenTLS(f["--listen"], f["--cert"], f["--key"]);
  if (!err) err = server.Start();
  if (err) {
    std::fprintf(stderr, "listen: %s\n", err.text().c_str());
    return 1;
  }
  std::printf("ready %u\n", server.Port());
  std::fflush(stdout);
  WaitForSignal();
  server.Stop();
  return 0;
}

int Onprem(std::map<std::string, std::string>& f) {
  Session s(f, true);
  std::printf("ready\n");
  std::fflush(stdout);
  WaitForSignal();
  return 0;
}

int Fetch(std::map<std::string, std::string>& f) {
  Session sess(f, false);
  sess.WaitServing();

  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const Stopwatch clock;
  std::int64_t code = 0;
  const std::int64_t window = f.count("--window") ? std::stoll(f["--window"]) : zylrpc::kReplyWindow;
  auto err = xfer::Fetch(*sess.ep, "OnpremRpc", f["--src"], f["--dst"], code, nullptr, host, window);
  const double secs = clock.Secs(), cpu = clock.Cpu();
  sess.Close();
  if (err || code != 0) {
    std::fprintf(stderr, "fetch failed: %s (code %lld)\n", err.text().c_str(), static_cast<long long>(code));
    return 1;
  }
  struct stat st {};
  ::stat(f["--dst"].c_str(), &st);
  PrintFigures(st.st_size, secs, cpu);
  return 0;
}

int StreamOut(std::map<std::string, std::string>& f) {
  Session sess(f, false);
  sess.WaitServing();

  const Stopwatch clock;
  std::int64_t code = 0;
  std::int64_t total = 0;
  {
    auto s = xfer::Stream::Open(*sess.ep, f["--src"], f["--dst"]);
    int fd = ::open(f["--src"].c_str(), O_RDONLY | O_CLOEXEC);
    std::string block(1 << 20, '\0');
    for (ssize_t n; fd >= 0 && code == 0 && (n = ::read(fd, block.data(), block.size())) > 0; total += n)
      s->Write(std::string_view(block.data(), static_cast<std::size_t>(n)), total, code);
    if (fd >= 0) ::close(fd);
    if (code == 0) (void)s->Close(f["--src"], code);
    if (code == 0 && (s->callErr || s->callFinal.Error != 0)) code = s->callFinal.Error ? s->callFinal.Error : 5;
  }
  const double secs = clock.Secs(), cpu = clock.Cpu();
  sess.Close();
  if (code != 0) {
    std::fprintf(stderr, "stream failed (code %lld)\n", static_cast<long long>(code));
    return 1;
  }
  PrintFigures(total, secs, cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Serving sides wait for these in WaitForSignal; every thread inherits the mask.
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fprintf(stderr, "usage: zylxfer serve|onprem|fetch --flag value ...\n");
    return 2;
  }
  zlog::SetOutputFile("/dev/null");
  std::string mode = argv[1];
  auto f = Flags(argc, argv);
  if (mode == "serve") return Serve(f);
  if (mode == "onprem") return Onprem(f);
  if (mode == "fetch") return Fetch(f);
  if (mode == "stream") return StreamOut(f);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
