// Relay throughput: a whole-file fetch (Getfile from each announced offset)
// of random data from an on-prem endpoint to a cloud-side endpoint, through
// the real zyld hub over loopback TLS, through the hub in this process, and
// through the test relay (the stand-in without admission or back-pressure)
// for reference. Small-call round trips (GetAttrib) from this process
// through zyld to an on-prem process give the latency, one call at a time
// and 64 at once, beside a bare Beast TLS websocket echo as the floor and
// the same echo behind a bare relay of one or two threads
// (BM_TlsRelayFloor); GetAttrib request envelopes echoed through zyld
// between bare connections (BM_TlsEchoThroughZyld, the hub without
// endpoints) and answered by the on-prem process (BM_GetAttribBareCaller,
// without the calling endpoint) tell apart what each part costs; and
// again while a 64 MiB file is fetched over and over through the same hub
// (BM_GetAttribBesideTransfer, with the transfer's rate as beside_mib_s).
// BM_BlockingHandOffFloor gives what the calling side's thread hand-offs
// alone cost on this host (its cpu_us and cs_per_call are this process's).
//
//   build/bench/hub/bench_hub [--benchmark_filter=...]
// ZYL_BENCH_MIB sets the file size (default 256), ZYL_BENCH_CALLS the small
// calls per run (default 20,000), ZYL_BENCH_CONNS the cloud connections the
// small calls share (default 1), ZYL_BENCH_XFER another zylxfer program for
// the on-prem process and ZYL_BENCH_ZYLD another zyld (A/B runs against a
// copy of an earlier build). The small-call runs count the context
// switches per call of the three processes (cs_per_call, and cs_caller,
// cs_zyld, cs_onprem apart) and the CPU time per call of each
// (cpu_us_caller, cpu_us_zyld, cpu_us_onprem).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <initializer_list>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "app/zylrpc/service.h"
#include "bench/common/envcount.h"
#include "app/zylrpc/transfer.h"
#include "pkg/util/iospin/iospin.h"
#include "pkg/util/subproc/subproc.h"
#include "tests/hub/hubtest.h"
#include "tests/support/tls.h"
#include "tests/zylrpc_transfer/drivers.h"
#include "tests/zylrpc_transfer/fixture.h"

namespace {

using benchenv::EnvCount;

std::size_t FileBytes() { return EnvCount("ZYL_BENCH_MIB", 256, 1, std::size_t{1} << 20) << 20; }

struct Scratch {
  std::string dir = xfer::ScratchDir();
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::shared_ptr<birpc::Registry> Onprem() {
  auto r = birpc::NewRegistry();
  zylrpc::Register(*r, std::make_shared<zylrpc::OnpremRpc>());
  return r;
}
std::shared_ptr<birpc::Registry> Cloud() {
  auto r = birpc::NewRegistry();
  zylrpc::Register(*r, std::make_shared<zylrpc::OffpremRpc>());
  return r;
}

void Fetch(benchmark::State& state, birpc::Endpoint& cloud, const std::string& src, const std::string& dst,
           std::size_t size) {
  for (auto _ : state) {
    std::int64_t code = 0;
    auto err = xfer::Fetch(cloud, "OnpremRpc", src, dst, code);
    if (err || code != 0) state.SkipWithError("fetch failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * size));
}

// 0: zyld, 1: in-process hub, 2: test relay.
void BM_GetfileRelay(benchmark::State& state) {
  const std::size_t size = FileBytes();
  Scratch s;
  const std::string src = s.dir + "/src", dst = s.dir + "/dst";
  xfer::WriteAt(src, 0, xfer::RandomBytes(size, 1));
  zlog::SetOutputFile("/dev/null");
  switch (state.range(0)) {
    case 0: {
      hubtest::Zyld z({"--pair", "p"});
      hubtest::HubPeer on(z.Url(), z.caFile, Onprem(), true, "p");
      hubtest::HubPeer cl(z.Url(), z.caFile, Cloud(), false, "p");
      Fetch(state, *cl.ep, src, dst, size);
      break;
    }
    case 1: {
      zflow::HubOptions o;
      o.pair = "p";
      hubtest::InProcessHub h(o);
      {
        hubtest::HubPeer on(h.Url(), h.pki.caFile, Onprem(), true, "p");
        hubtest::HubPeer cl(h.Url(), h.pki.caFile, Cloud(), false, "p");
        Fetch(state, *cl.ep, src, dst, size);
      }
      break;
    }
    default: {
      xfer::Peers peers;
      Fetch(state, peers.cloud(), src, dst, size);
    }
  }
  zlog::SetStdout();
}
BENCHMARK(BM_GetfileRelay)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("zyld_inproc_relay")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The on-prem side as its own process (zylxfer onprem), admitted by the hub.
class OnpremProcess {
 public:
  OnpremProcess(const std::string& url, const std::string& ca, const std::string& pair) {
    const char* prog = std::getenv("ZYL_BENCH_XFER");
    auto p = subproc::Process::Start(
        {.argv = {prog && *prog ? prog : ZYLXFER_PATH, "onprem", "--url", url, "--ca", ca, "--pair", pair},
         .env = hubtest::SpinEnv()});
    if (!p) return;
    proc_ = std::make_unique<subproc::Process>(std::move(*p));
    std::string got;
    char c;
    while (got.find("ready\n") == std::string::npos && ::read(proc_->StdoutFd(), &c, 1) == 1) got += c;
    ready_ = got.find("ready\n") != std::string::npos;
  }
  pid_t Pid() const { return proc_ ? proc_->pid() : -1; }
  ~OnpremProcess() {
    if (!proc_) return;
    (void)proc_->Signal(SIGTERM);  // it may have ended already; Wait reaps it either way
    proc_->Wait();
  }
  bool ready() const { return ready_; }

 private:
  std::unique_ptr<subproc::Process> proc_;
  bool ready_ = false;
};

void Percentiles(benchmark::State& state, std::vector<double>& us, double seconds) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["calls_per_s"] = static_cast<double>(us.size()) / seconds;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p90_us"] = us[us.size() * 9 / 10];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Context switches (voluntary and not) of every thread of a process so far:
// each one is a thread that went to sleep or was put aside, the cost that
// hand-offs between threads add to a call.
std::uint64_t ContextSwitches(pid_t pid) {
  if (pid == ::getpid()) {
    // Threads that have ended (the callers of a run) count too.
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<std::uint64_t>(ru.ru_nvcsw) + static_cast<std::uint64_t>(ru.ru_nivcsw);
  }
  std::uint64_t n = 0;
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        n += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return n;
}

std::uint64_t ContextSwitches(std::initializer_list<pid_t> pids) {
  std::uint64_t n = 0;
  for (pid_t p : pids)
    if (p > 0) n += ContextSwitches(p);
  return n;
}

// Nanoseconds the threads of a process have spent on a core so far,
// including the time network threads poll before they sleep. For this
// process, every thread's (the callers end before the run is counted);
// for another, the scheduler's count of the threads it has now, which in
// the on-prem process and zyld live through a run.
std::uint64_t CpuNanos(pid_t pid) {
  if (pid == ::getpid()) {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    const auto us = [](const timeval& t) { return std::uint64_t(t.tv_sec) * 1000000 + std::uint64_t(t.tv_usec); };
    return (us(ru.ru_utime) + us(ru.ru_stime)) * 1000;
  }
  std::uint64_t n = 0;
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) n += ns;
  }
  return n;
}

// Calls from range(0) threads at once (each one call at a time), for
// ZYL_BENCH_CALLS calls in all (default 20,000).
std::size_t TotalCalls() { return EnvCount("ZYL_BENCH_CALLS", 20000, 1, std::size_t{1} << 32); }

// A transfer that runs beside the small calls: another cloud connection of
// the same pair fetches a file of random data from the same on-prem process
// over and over, until Stop. Each fetch's start and end are kept, so that
// the rate over any stretch of time can be told.
class BesideTransfer {
 public:
  static constexpr std::size_t kBytes = std::size_t{64} << 20;
  // Longest the transfer may take to end once told to stop (one fetch).
  static constexpr std::chrono::seconds kStopWithin{120};

  BesideTransfer(const hubtest::Zyld& z, const std::string& dir) : src_(dir + "/big"), dst_(dir + "/big.copy") {
    xfer::WriteAt(src_, 0, xfer::RandomBytes(kBytes, 2));
    peer_ = std::make_unique<hubtest::HubPeer>(z.Url(), z.caFile, Cloud(), false, "p");
  }
  ~BesideTransfer() { Stop(); }

  // Whether its connection was admitted and is served.
  bool ready() const { return peer_->ep->Serving(); }

  void Start() {
    stop_ = false;
    done_ = false;
    th_ = std::thread([this] {
      while (!stop_.load()) {
        const auto start = std::chrono::steady_clock::now();
        std::int64_t code = 0;
        auto err = xfer::Fetch(*peer_->ep, "OnpremRpc", src_, dst_, code, nullptr, "", zylrpc::kReplyWindow);
        std::error_code ec;
        if (err || code != 0 || std::filesystem::file_size(dst_, ec) != kBytes || ec) {
          failed_ = true;
          break;
        }
        fetches_.push_back({start, std::chrono::steady_clock::now()});
      }
      done_ = true;
    });
  }

  // Ends the transfer after the fetch under way; true once its thread has
  // ended. A fetch that does not end within kStopWithin cannot be taken
  // back: its thread is let go, and the owner must then leak this object,
  // whose members the thread still uses, rather than destroy it.
  bool Stop() {
    if (!th_.joinable()) return true;
    stop_ = true;
    const auto until = std::chrono::steady_clock::now() + kStopWithin;
    while (!done_.load()) {
      if (std::chrono::steady_clock::now() > until) {
        th_.detach();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    th_.join();
    return true;
  }

  bool failed() const { return failed_.load(); }

  // MiB/s moved from `from` to `to`, after Stop; each fetch counted for
  // the share of its time that falls in the stretch.
  double MiBPerSecond(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const {
    double bytes = 0;
    for (const auto& [start, end] : fetches_) {
      const auto overlap = std::min(end, to) - std::max(start, from);
      if (overlap <= std::chrono::steady_clock::duration::zero() || end <= start) continue;
      bytes += static_cast<double>(kBytes) * std::chrono::duration<double>(overlap).count() /
               std::chrono::duration<double>(end - start).count();
    }
    return bytes / double(1 << 20) / std::chrono::duration<double>(to - from).count();
  }

 private:
  struct Span {
    std::chrono::steady_clock::time_point start, end;
  };
  const std::string src_, dst_;
  std::unique_ptr<hubtest::HubPeer> peer_;
  std::thread th_;
  std::atomic<bool> stop_{false}, done_{false}, failed_{false};
  std::vector<Span> fetches_;  // the thread's until it ends
};

// GetAttrib round trips from this process through zyld to an on-prem
// process; range(0) callers at once. calls_per_s, p50_us and p99_us as
// counters. With beside, a BesideTransfer runs from before the calls to
// after them; beside_mib_s is its rate while they ran.
void SmallCalls(benchmark::State& state, bool beside) {
  const std::size_t inFlight = static_cast<std::size_t>(state.range(0));
  Scratch s;
  xfer::WriteAt(s.dir + "/f", 0, "x");
  zlog::SetOutputFile("/dev/null");
  {
    const char* zyld = std::getenv("ZYL_BENCH_ZYLD");
    hubtest::Zyld z(hubtest::ZyldOptions{.bin = zyld ? zyld : "", .args = {"--pair", "p"}});
    OnpremProcess on(z.Url(), z.caFile, "p");
    if (!on.ready()) {
      state.SkipWithError("on-prem process not admitted");
      zlog::SetStdout();
      return;
    }
    // The callers share ZYL_BENCH_CONNS cloud connections (default 1).
    const std::size_t conns = EnvCount("ZYL_BENCH_CONNS", 1, 1, 64);
    std::vector<std::unique_ptr<hubtest::HubPeer>> cls;
    for (std::size_t i = 0; i < conns; ++i)
      cls.push_back(std::make_unique<hubtest::HubPeer>(z.Url(), z.caFile, Cloud(), false, "p"));
    zylrpc::Incoming in;
    in.Message = s.dir + "/f";
    auto one = [&](std::vector<double>& us, birpc::Endpoint& ep) {
      auto t0 = std::chrono::steady_clock::now();
      zylrpc::Outgoing out;
      auto err = ep.Call("OnpremRpc.GetAttrib", in, out);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      return !err && out.Error == 0;
    };
    // Warm-up: threads, buffers, the hub's tables.
    std::vector<double> warm;
    for (int i = 0; i < 200; ++i) one(warm, *cls[static_cast<std::size_t>(i) % conns]->ep);
    std::unique_ptr<BesideTransfer> bulk;
    if (beside) {
      bulk = std::make_unique<BesideTransfer>(z, s.dir);
      if (!bulk->ready()) {
        state.SkipWithError("transfer connection not admitted");
        zlog::SetStdout();
        return;
      }
    }
    for (auto _ : state) {
      if (bulk) {
        // Under way before the calls start; its start and end are not the
        // calls' time.
        state.PauseTiming();
        bulk->Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        state.ResumeTiming();
      }
      const std::size_t per = std::max<std::size_t>(1, TotalCalls() / inFlight);
      std::vector<std::vector<double>> lat(inFlight);
      std::atomic<bool> failed{false};
      const std::uint64_t cs0[3] = {ContextSwitches({::getpid()}), ContextSwitches({z.Pid()}),
                                    ContextSwitches({on.Pid()})};
      const std::uint64_t cpu0[3] = {CpuNanos(::getpid()), CpuNanos(z.Pid()), CpuNanos(on.Pid())};
      auto t0 = std::chrono::steady_clock::now();
      std::vector<std::thread> th;
      for (std::size_t i = 0; i < inFlight; ++i)
        th.emplace_back([&, i] {
          auto& ep = *cls[i % conns]->ep;
          lat[i].reserve(per);
          for (std::size_t k = 0; k < per; ++k)
            if (!one(lat[i], ep)) failed = true;
        });
      for (auto& t : th) t.join();
      const auto t1 = std::chrono::steady_clock::now();
      double secs = std::chrono::duration<double>(t1 - t0).count();
      const std::uint64_t cs1[3] = {ContextSwitches({::getpid()}), ContextSwitches({z.Pid()}),
                                    ContextSwitches({on.Pid()})};
      const std::uint64_t cpu1[3] = {CpuNanos(::getpid()), CpuNanos(z.Pid()), CpuNanos(on.Pid())};
      if (bulk) {
        state.PauseTiming();
        if (!bulk->Stop()) {
          (void)bulk.release();  // its thread still runs; see Stop
          state.SkipWithError("the transfer beside the calls did not end");
        } else if (bulk->failed()) {
          state.SkipWithError("transfer beside the calls failed");
        } else {
          state.counters["beside_mib_s"] = bulk->MiBPerSecond(t0, t1);
        }
        state.ResumeTiming();
      }
      if (failed) state.SkipWithError("call failed");
      std::vector<double> all;
      for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
      Percentiles(state, all, secs);
      // This process, zyld and the on-prem process together, and each.
      if (!all.empty()) {
        const auto perCall = [&](int i) { return static_cast<double>(cs1[i] - cs0[i]) / static_cast<double>(all.size()); };
        state.counters["cs_per_call"] = perCall(0) + perCall(1) + perCall(2);
        state.counters["cs_caller"] = perCall(0);
        state.counters["cs_zyld"] = perCall(1);
        state.counters["cs_onprem"] = perCall(2);
        // CPU per call of each process, polling included: with polling
        // off (ZYLVANTA_SPIN_US=0) it is the work a call costs there.
        const auto cpu = [&](int i) {
          return static_cast<double>(cpu1[i] - cpu0[i]) / 1e3 / static_cast<double>(all.size());
        };
        state.counters["cpu_us_caller"] = cpu(0);
        state.counters["cpu_us_zyld"] = cpu(1);
        state.counters["cpu_us_onprem"] = cpu(2);
      }
    }
  }
  zlog::SetStdout();
}
// One run with one call in flight and one with 64, timed by the clock.
void OneAnd64InFlight(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(64)->ArgName("in_flight")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

void BM_SmallCallThroughZyld(benchmark::State& state) { SmallCalls(state, false); }
BENCHMARK(BM_SmallCallThroughZyld)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(64)
    ->ArgName("in_flight")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The same calls while a large file is read through the same hub and
// on-prem process, as when a workload reads one while it lists a tree. The
// CPU and context-switch counters include the transfer's.
void BM_GetAttribBesideTransfer(benchmark::State& state) { SmallCalls(state, true); }
BENCHMARK(BM_GetAttribBesideTransfer)->Apply(OneAnd64InFlight);

// The floors: a bare Beast TLS websocket echo over loopback, no hub, no
// endpoint; and the same echo behind a bare relay, as the least that a
// hop through a hub costs on this host. Messages of a GetAttrib reply's
// size; range(0) messages written before their echoes are read.
namespace floors {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<asio::ssl::stream<tcp::socket>>;

// TLS contexts from a scratch PKI.
struct Tls {
  explicit Tls(const std::string& dir) : pki(testsupport::MakeTestPki(dir)) {
    server.use_certificate_chain_file(pki.certFile);
    server.use_private_key_file(pki.keyFile, asio::ssl::context::pem);
  }
  testsupport::TestPki pki;
  asio::ssl::context server{asio::ssl::context::tls_server};
  asio::ssl::context client{asio::ssl::context::tls_client};
};

tcp::acceptor Listen(asio::io_context& ioc) {
  return tcp::acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

// The server side of one connection, or nothing when the client never came.
std::unique_ptr<Ws> AcceptOne(tcp::acceptor& acc, asio::ssl::context& ctx) {
  beast::error_code ec;
  tcp::socket sock(acc.get_executor());
  acc.accept(sock, ec);
  if (ec) return nullptr;
  sock.set_option(tcp::no_delay(true));
  auto ws = std::make_unique<Ws>(std::move(sock), ctx);
  ws->next_layer().handshake(asio::ssl::stream_base::server, ec);
  if (!ec) ws->accept(ec);
  return ec ? nullptr : std::move(ws);
}

// The client side of a connection to `to`, or nothing when it failed.
std::unique_ptr<Ws> Connect(asio::io_context& ioc, const tcp::endpoint& to, asio::ssl::context& ctx,
                            const std::string& target = "/") {
  beast::error_code ec;
  tcp::socket sock(ioc);
  sock.connect(to, ec);
  if (ec) return nullptr;
  sock.set_option(tcp::no_delay(true), ec);
  auto ws = std::make_unique<Ws>(std::move(sock), ctx);
  ws->next_layer().handshake(asio::ssl::stream_base::client, ec);
  if (!ec) ws->handshake("127.0.0.1", target, ec);
  return ec ? nullptr : std::move(ws);
}

// Wakes a thread that waits in accept on acc (one whose client never came).
void StopAccepting(tcp::acceptor& acc) { ::shutdown(acc.native_handle(), SHUT_RDWR); }

// Sends every message of ws back as it came, until a read or write fails.
void EchoEach(Ws& ws) {
  beast::flat_buffer b;
  beast::error_code ec;
  while (!ec) {
    b.clear();
    ws.read(b, ec);
    if (ec) break;
    ws.text(true);
    ws.write(b.data(), ec);
  }
}

// Answers every message of one connection with itself, on its own thread.
class EchoServer {
 public:
  explicit EchoServer(asio::ssl::context& ctx) : acc_(Listen(ioc_)) {
    th_ = std::thread([this, &ctx] {
      if (auto ws = AcceptOne(acc_, ctx)) EchoEach(*ws);
    });
  }
  ~EchoServer() {
    StopAccepting(acc_);
    th_.join();
  }
  tcp::endpoint endpoint() const { return acc_.local_endpoint(); }

 private:
  asio::io_context ioc_;
  tcp::acceptor acc_;
  std::thread th_;
};

// Passes each message of one connection on to the server at `to`, and each
// of the server's back: each connection read and written on one thread (its
// side's), a read message handed to the other side's writer, which writes
// what waits for it in order, every message in its own write. On one
// thread both sides share it; on two, each has its own, as zyld's sessions
// do. The threads poll before they sleep, as the product's network threads
// do.
class Relay {
 public:
  Relay(asio::ssl::context& server, asio::ssl::context& client, tcp::endpoint to, int threads)
      : iocs_(static_cast<std::size_t>(threads)), down_(iocs_.front()), up_(iocs_.back()), acc_(Listen(down_.ioc)) {
    setup_ = std::thread([this, &server, &client, to] {
      down_.ws = AcceptOne(acc_, server);
      if (!down_.ws) return;
      up_.ws = Connect(up_.ioc, to, client);
      if (!up_.ws) {
        // The client's reads then fail, and its run is skipped.
        down_.ws.reset();
        return;
      }
      asio::co_spawn(down_.ioc, Read(down_, up_), asio::detached);
      asio::co_spawn(up_.ioc, Read(up_, down_), asio::detached);
      for (auto& ioc : iocs_) threads_.emplace_back([&ioc] { iospin::Run(ioc); });
    });
  }
  ~Relay() {
    StopAccepting(acc_);
    setup_.join();
    for (auto& t : threads_) t.join();
  }
  tcp::endpoint endpoint() const { return acc_.local_endpoint(); }

 private:
  struct Side {
    explicit Side(asio::io_context& c) : ioc(c) {}
    asio::io_context& ioc;
    std::unique_ptr<Ws> ws;
    // On ioc's thread only.
    std::deque<std::string> queue;
    bool writing = false;
  };

  // Reads from one side and hands each message to the other's writer; when
  // the read fails, both connections are shut down (the run then ends).
  static asio::awaitable<void> Read(Side& from, Side& to) {
    constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
    beast::flat_buffer b;
    for (;;) {
      b.clear();
      auto [rec, n] = co_await from.ws->async_read(b, tuple_awaitable);
      if (rec) break;
      asio::post(to.ioc, [&to, m = beast::buffers_to_string(b.data())]() mutable {
        to.queue.push_back(std::move(m));
        if (to.writing) return;
        to.writing = true;
        asio::co_spawn(to.ioc, Write(to), asio::detached);
      });
    }
    beast::error_code ec;
    beast::get_lowest_layer(*from.ws).shutdown(tcp::socket::shutdown_both, ec);
    asio::post(to.ioc, [&to] {
      beast::error_code e;
      beast::get_lowest_layer(*to.ws).shutdown(tcp::socket::shutdown_both, e);
    });
  }

  static asio::awaitable<void> Write(Side& s) {
    constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
    while (!s.queue.empty()) {
      std::string m = std::move(s.queue.front());
      s.queue.pop_front();
      s.ws->text(true);
      auto [ec, n] = co_await s.ws->async_write(asio::buffer(m), tuple_awaitable);
      if (ec) s.queue.clear();
    }
    s.writing = false;
  }

  std::deque<asio::io_context> iocs_;
  Side down_, up_;
  tcp::acceptor acc_;
  std::thread setup_;
  std::vector<std::thread> threads_;
};

// Shuts a connection down (its blocked reads and writes then fail) once
// Tick has not been called for `quiet`.
class Watchdog {
 public:
  Watchdog(Ws& ws, std::chrono::seconds quiet)
      : fd_(beast::get_lowest_layer(ws).native_handle()), quiet_(quiet), last_(Now()) {
    th_ = std::thread([this] {
      std::unique_lock lk(mu_);
      while (!cv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return stop_; })) {
        if (Now() - last_.load() > std::chrono::duration_cast<std::chrono::nanoseconds>(quiet_).count()) {
          ::shutdown(fd_, SHUT_RDWR);
          fired_ = true;
          return;
        }
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  void Tick() { last_.store(Now()); }
  bool fired() const { return fired_.load(); }

 private:
  static std::int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
  const int fd_;
  const std::chrono::seconds quiet_;
  std::atomic<std::int64_t> last_;
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread th_;
};

// Longest a floor run waits for an answer before it gives up.
constexpr std::chrono::seconds kQuiet{30};

// The calls of one floor run over ws: ZYL_BENCH_CALLS messages in rounds
// of range(0), after one round to warm up. In a round, all its messages
// are written before their answers are read, and each call is timed from
// the round's first write to its last read (so at 64, unlike the
// SmallCall runs, the figures are those of rounds of 64). make(i) is the
// message of place i in a round. An answer that echo does not accept, or
// none within kQuiet, fails the run. The client sleeps in each read.
// cs_per_call and cpu_us counters as the SmallCall runs give them, for
// the processes in pids (this one first; with their names).
void WindowedCalls(benchmark::State& state, Ws& ws, const std::function<std::string(std::size_t)>& make,
                   const std::function<bool(std::string_view)>& echo,
                   const std::vector<std::pair<std::string, pid_t>>& pids) {
  const std::size_t window = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> msgs;
  for (std::size_t i = 0; i < window; ++i) msgs.push_back(make(i));
  beast::flat_buffer b;
  beast::error_code ec;
  Watchdog dog(ws, kQuiet);
  const auto round = [&] {
    for (std::size_t i = 0; i < window && !ec; ++i) {
      ws.text(true);
      ws.write(asio::buffer(msgs[i]), ec);
    }
    for (std::size_t i = 0; i < window && !ec; ++i) {
      b.clear();
      ws.read(b, ec);
      dog.Tick();
      const auto d = b.cdata();
      if (!ec && !echo({static_cast<const char*>(d.data()), d.size()})) ec = asio::error::invalid_argument;
    }
  };
  round();
  std::vector<double> us;
  const std::size_t rounds = std::max<std::size_t>(1, TotalCalls() / window);
  us.reserve(rounds * window);
  for (auto _ : state) {
    if (ec) break;
    std::vector<std::uint64_t> cs0, cpu0;
    for (const auto& p : pids) {
      cs0.push_back(ContextSwitches(p.second));
      cpu0.push_back(CpuNanos(p.second));
    }
    auto start = std::chrono::steady_clock::now();
    for (std::size_t r = 0; r < rounds && !ec; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      round();
      double d = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      for (std::size_t i = 0; i < window; ++i) us.push_back(d);
    }
    if (ec) break;
    Percentiles(state, us, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (us.empty()) continue;
    const double calls = static_cast<double>(us.size());
    double cs = 0;
    for (std::size_t i = 0; i < pids.size(); ++i) {
      const double c = static_cast<double>(ContextSwitches(pids[i].second) - cs0[i]) / calls;
      cs += c;
      if (pids.size() > 1) state.counters["cs_" + pids[i].first] = c;
      state.counters["cpu_us_" + pids[i].first] = static_cast<double>(CpuNanos(pids[i].second) - cpu0[i]) / 1e3 / calls;
    }
    state.counters["cs_per_call"] = cs;
  }
  if (ec) {
    state.SkipWithError(((dog.fired() ? "no answer within 30 s: " : "echo failed: ") + ec.message()).c_str());
    return;
  }
  ws.close(websocket::close_code::normal, ec);
}

// Bare messages of a GetAttrib reply's size, echoed byte for byte.
void EchoCalls(benchmark::State& state, const tcp::endpoint& to, asio::ssl::context& ctx) {
  asio::io_context ioc;
  auto ws = Connect(ioc, to, ctx);
  if (!ws) {
    state.SkipWithError("no connection");
    return;
  }
  const std::string msg(400, 'x');
  WindowedCalls(
      state, *ws, [&](std::size_t) { return msg; }, [&](std::string_view got) { return got == msg; },
      {{"bench", ::getpid()}});
}

// A bare connection to zyld's hub, admitted by its handshake frame (an
// on-prem one by the pairing string, as in VPN mode).
std::unique_ptr<Ws> HubSession(asio::io_context& ioc, int port, asio::ssl::context& ctx, bool onprem) {
  auto ws =
      Connect(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ctx, "/ws");
  if (!ws) return nullptr;
  beast::error_code ec;
  Watchdog dog(*ws, kQuiet);
  ws->text(true);
  ws->write(asio::buffer(hubtest::AuthFrame(onprem, "p", onprem)), ec);
  beast::flat_buffer b;
  if (!ec) ws->read(b, ec);
  if (ec || beast::buffers_to_string(b.data()).find("\"yes\"") == std::string::npos) return nullptr;
  return ws;
}

// Sends every message of ws back as it came, on its own thread, until ws
// fails or is shut down.
class Echo {
 public:
  explicit Echo(std::unique_ptr<Ws> ws) : ws_(std::move(ws)) {
    th_ = std::thread([this] { EchoEach(*ws_); });
  }
  ~Echo() {
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).shutdown(tcp::socket::shutdown_both, ec);
    th_.join();
  }

 private:
  std::unique_ptr<Ws> ws_;
  std::thread th_;
};

}  // namespace floors

void BM_TlsEchoFloor(benchmark::State& state) {
  Scratch s;
  floors::Tls tls(s.dir);
  floors::EchoServer echo(tls.server);
  floors::EchoCalls(state, echo.endpoint(), tls.client);
}
BENCHMARK(BM_TlsEchoFloor)->Apply(OneAnd64InFlight);

// The echo through a bare relay of range(1) threads: two TLS hops, as a
// call through the hub has.
void BM_TlsRelayFloor(benchmark::State& state) {
  Scratch s;
  floors::Tls tls(s.dir);
  floors::EchoServer echo(tls.server);
  floors::Relay relay(tls.server, tls.client, echo.endpoint(), static_cast<int>(state.range(1)));
  floors::EchoCalls(state, relay.endpoint(), tls.client);
}
BENCHMARK(BM_TlsRelayFloor)
    ->ArgsProduct({{1, 64}, {1, 2}})
    ->ArgNames({"in_flight", "relay_threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The hand-offs alone that a caller with a thread per call pays, as the
// NFS server's threads call: range(0) threads each hand a request to one
// answering thread (the connection's, in the real caller) and sleep until
// it wakes them with the answer; the answering thread takes every request
// that waits when it wakes. No network, no encoding: on a virtual machine,
// where a wake-up of a sleeping thread costs a trip through the hypervisor,
// this is the least latency, CPU and context switches per call, and the
// most calls per second, of a caller that pays these two wake-ups a call.
// cpu_us and cs_per_call are this process's, counted from when every
// caller is ready.
void BM_BlockingHandOffFloor(benchmark::State& state) {
  const std::size_t inFlight = static_cast<std::size_t>(state.range(0));
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
  };
  // Outlive the answering thread: it may still notify one after its
  // caller saw the answer.
  std::vector<Waiter> waiters(inFlight);
  std::mutex qmu;
  std::condition_variable qcv;
  std::vector<Waiter*> queue;
  bool stop = false;
  std::thread answering([&] {
    std::vector<Waiter*> batch;
    for (;;) {
      {
        std::unique_lock lk(qmu);
        qcv.wait(lk, [&] { return !queue.empty() || stop; });
        if (queue.empty()) return;
        batch.swap(queue);
      }
      for (Waiter* w : batch) {
        {
          std::lock_guard lk(w->mu);
          w->answered = true;
        }
        w->cv.notify_one();
      }
      batch.clear();
    }
  });
  for (auto _ : state) {
    const std::size_t per = std::max<std::size_t>(1, TotalCalls() / inFlight);
    std::vector<std::vector<double>> lat(inFlight);
    std::latch ready(static_cast<std::ptrdiff_t>(inFlight) + 1);
    std::vector<std::thread> th;
    for (std::size_t i = 0; i < inFlight; ++i)
      th.emplace_back([&, i] {
        Waiter& w = waiters[i];
        lat[i].reserve(per);
        ready.arrive_and_wait();
        for (std::size_t k = 0; k < per; ++k) {
          const auto c0 = std::chrono::steady_clock::now();
          {
            std::lock_guard lk(w.mu);
            w.answered = false;
          }
          {
            std::lock_guard lk(qmu);
            queue.push_back(&w);
          }
          qcv.notify_one();
          std::unique_lock lk(w.mu);
          w.cv.wait(lk, [&] { return w.answered; });
          lat[i].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - c0).count());
        }
      });
    const std::uint64_t cs0 = ContextSwitches(::getpid());
    const std::uint64_t cpu0 = CpuNanos(::getpid());
    const auto t0 = std::chrono::steady_clock::now();
    ready.arrive_and_wait();
    for (auto& t : th) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    Percentiles(state, all, secs);
    const auto n = static_cast<double>(all.size());
    state.counters["cpu_us"] = static_cast<double>(CpuNanos(::getpid()) - cpu0) / 1e3 / n;
    state.counters["cs_per_call"] = static_cast<double>(ContextSwitches(::getpid()) - cs0) / n;
  }
  {
    std::lock_guard lk(qmu);
    stop = true;
  }
  qcv.notify_all();
  answering.join();
}
BENCHMARK(BM_BlockingHandOffFloor)->Apply(OneAnd64InFlight);

// A GetAttrib request's envelope (ID id) for path.
std::string GetAttribEnvelope(std::uint64_t id, const std::string& path) {
  birpc::Message m;
  m.ID = id;
  m.Func = "OnpremRpc.GetAttrib";
  zylrpc::Incoming in;
  in.Message = path;
  m.Args = zjson::Marshal(in);
  return birpc::MarshalMessage(m);
}

// Bare connections through the real zyld: one admitted as the cloud side
// sends range(0) GetAttrib envelopes at a time. With onprem, the on-prem
// process answers them; without, a bare connection admitted as the on-prem
// side sends each back as it came (the hub routes it to its sender), which
// is the hub without either endpoint.
void BareCalls(benchmark::State& state, bool onprem) {
  Scratch s;
  const std::string path = s.dir + "/f";
  xfer::WriteAt(path, 0, "x");
  zlog::SetOutputFile("/dev/null");
  {
    const char* bin = std::getenv("ZYL_BENCH_ZYLD");
    hubtest::Zyld z(hubtest::ZyldOptions{.bin = bin ? bin : "", .args = {"--pair", "p"}});
    floors::asio::io_context ioc;
    floors::asio::ssl::context ctx(floors::asio::ssl::context::tls_client);
    std::unique_ptr<OnpremProcess> on;
    std::unique_ptr<floors::Echo> echo;
    if (onprem) {
      on = std::make_unique<OnpremProcess>(z.Url(), z.caFile, "p");
      if (!on->ready()) on.reset();
    } else if (auto ws = floors::HubSession(ioc, z.port, ctx, true)) {
      echo = std::make_unique<floors::Echo>(std::move(ws));
    }
    auto cloud = on || echo ? floors::HubSession(ioc, z.port, ctx, false) : nullptr;
    if (!cloud) {
      state.SkipWithError("hub sessions not admitted");
    } else if (onprem) {
      // Each answer is a reply whose result names the file, without error.
      floors::WindowedCalls(
          state, *cloud, [&](std::size_t i) { return GetAttribEnvelope(i + 1, path); },
          [&](std::string_view got) {
            birpc::Message m;
            zylrpc::Outgoing out;
            return !birpc::DecodeMessage(got, m) && !m.Err && m.Result && !zjson::Unmarshal(*m.Result, out) &&
                   out.Error == 0 && out.Message == path;
          },
          {{"bench", ::getpid()}, {"zyld", z.Pid()}, {"onprem", on->Pid()}});
    } else {
      floors::WindowedCalls(
          state, *cloud, [&](std::size_t i) { return GetAttribEnvelope(i + 1, path); },
          [&](std::string_view got) { return got.find(path) != std::string_view::npos; },
          {{"bench", ::getpid()}, {"zyld", z.Pid()}});
    }
  }
  zlog::SetStdout();
}
void BM_TlsEchoThroughZyld(benchmark::State& state) { BareCalls(state, false); }
BENCHMARK(BM_TlsEchoThroughZyld)->Apply(OneAnd64InFlight);
void BM_GetAttribBareCaller(benchmark::State& state) { BareCalls(state, true); }
BENCHMARK(BM_GetAttribBareCaller)->Apply(OneAnd64InFlight);

}  // namespace

BENCHMARK_MAIN();
