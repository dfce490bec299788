// Relay throughput: a whole-file fetch (Getfile from each announced offset)
// of random data from an on-prem endpoint to a cloud-side endpoint, through
// the real zyld hub over loopback TLS, through the hub in this process, and
// through the test relay (the stand-in without admission or back-pressure)
// for reference. Small-call round trips through zyld give the latency.
//
//   build/bench/hub/bench_hub [--benchmark_filter=...]
// ZYL_BENCH_MIB sets the file size (default 256).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "app/zylrpc/service.h"
#include "tests/hub/hubtest.h"
#include "tests/zylrpc_transfer/drivers.h"
#include "tests/zylrpc_transfer/fixture.h"

namespace {

std::size_t FileBytes() {
  const char* v = std::getenv("ZYL_BENCH_MIB");
  return static_cast<std::size_t>(v ? std::atoll(v) : 256) << 20;
}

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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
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

// One GetAttrib round trip through zyld; p50 and p99 as counters.
void BM_SmallCallThroughZyld(benchmark::State& state) {
  Scratch s;
  xfer::WriteAt(s.dir + "/f", 0, "x");
  zlog::SetOutputFile("/dev/null");
  hubtest::Zyld z({"--pair", "p"});
  hubtest::HubPeer on(z.Url(), z.caFile, Onprem(), true, "p");
  hubtest::HubPeer cl(z.Url(), z.caFile, Cloud(), false, "p");
  zylrpc::Incoming in;
  in.Message = s.dir + "/f";
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    zylrpc::Outgoing out;
    if (auto err = cl.ep->Call("OnpremRpc.GetAttrib", in, out)) state.SkipWithError("call failed");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  zlog::SetStdout();
}
BENCHMARK(BM_SmallCallThroughZyld)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
