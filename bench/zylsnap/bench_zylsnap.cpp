// zylsnap on a generated tree of 20,000 small files, run as the program
// itself: Dirlist (warm by opening each file) at 1, 8 and 16 workers, the
// `find | xargs cat > /dev/null` equivalent of that job, and Downloadlist
// against a stand-in debug API in this process. Counter "objects/s" is
// files per second of wall time.
//
// Dirlist runs twice: on the local disk as it is (each open costs a few
// microseconds of processor time, so the figure follows the free cores of
// the machine), and with every warming open slowed by a preloaded shim
// (slowopen.cpp, ZYLSNAP_SLOW_OPEN_US, default 200 here) the way a file
// system that fetches on open is: there the workers wait, not compute, and
// the figure shows how well the copier keeps that many opens in flight.
//
// BM_MachineParallelism is the yardstick for the local-disk figures: the
// same processor-bound work on 1 and on 8 threads in this run. On a machine
// busy with other jobs its 8-thread rate is far below 8 x the 1-thread rate,
// and no copier run can scale further than it does.
//
//   build/bench/zylsnap/bench_zylsnap --benchmark_counters_tabular=true
//   ZYLSNAP_SLOW_OPEN_US=1000 build/bench/zylsnap/bench_zylsnap --benchmark_filter=SlowOpen
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/util/subproc/subproc.h"
#include "tests/support/tls.h"
#include "tests/zylsnap/fakeapi.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 20000;
constexpr int kDownloadFiles = 4000;
const std::string kRoot = "/c/acme-p/cache_dir";

struct Tree {
  std::string dir;
  Tree() {
    dir = testsupport::MakeTempDir("zylsnap-bench-");
    for (int i = 0; i < kFiles; ++i) {
      std::string sub = dir + "/tree/d" + std::to_string(i / 1000) + "/e" + std::to_string(i / 100 % 10);
      if (i % 100 == 0) fs::create_directories(sub);
      std::ofstream(sub + "/f" + std::to_string(i)) << "small file " << i << "\n";
    }
  }
  ~Tree() { fs::remove_all(dir); }
};

Tree& tree() {
  static Tree t;
  return t;
}

void run(benchmark::State& state, std::vector<std::string> argv, std::vector<std::string> env = {}) {
  subproc::Options o;
  o.argv = std::move(argv);
  env.push_back("PATH=/usr/bin:/bin");
  o.env = std::move(env);
  auto r = subproc::Run(o);
  if (!r.status.ok()) state.SkipWithError(("failed: " + r.out + r.err).c_str());
}

void BM_Dirlist(benchmark::State& state) {
  std::string t = tree().dir + "/tree";
  for (auto _ : state)
    run(state, {ZYLSNAP_BIN, "-w", std::to_string(state.range(0)), "dirlist:" + t, "dirlist:" + t});
  state.counters["objects/s"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Dirlist)->ArgName("workers")->Arg(1)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

std::string slowOpenMicros() {
  const char* v = std::getenv("ZYLSNAP_SLOW_OPEN_US");
  return v && *v ? v : "200";
}

void BM_DirlistSlowOpen(benchmark::State& state) {
  std::string t = tree().dir + "/tree";
  std::string us = slowOpenMicros();
  for (auto _ : state)
    run(state, {ZYLSNAP_BIN, "-w", std::to_string(state.range(0)), "dirlist:" + t, "dirlist:" + t},
        {std::string("LD_PRELOAD=") + SLOWOPEN_LIB, "ZYLSNAP_SLOW_OPEN_US=" + us});
  state.SetLabel("open +" + us + " us");
  state.counters["objects/s"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DirlistSlowOpen)->ArgName("workers")->Arg(1)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_MachineParallelism(benchmark::State& state) {
  constexpr std::uint64_t kSteps = 20'000'000;
  int threads = static_cast<int>(state.range(0));
  std::atomic<std::uint64_t> sink{0};
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i)
      ts.emplace_back([&, i] {
        std::uint64_t x = std::uint64_t{0x9e3779b97f4a7c15} + static_cast<std::uint64_t>(i);
        for (std::uint64_t k = 0; k < kSteps; ++k) x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        sink += x;
      });
    for (auto& t : ts) t.join();
  }
  benchmark::DoNotOptimize(sink.load());
  state.counters["work/s"] =
      benchmark::Counter(static_cast<double>(threads), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MachineParallelism)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FindXargsCat(benchmark::State& state) {
  std::string t = tree().dir + "/tree";
  for (auto _ : state) run(state, {"/bin/sh", "-c", "find '" + t + "' -type f -print0 | xargs -0 cat > /dev/null"});
  state.counters["objects/s"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FindXargsCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Downloadlist(benchmark::State& state) {
  static snaptest::FakeApi api;
  static bool filled = false;
  if (!filled) {
    filled = true;
    std::vector<zylrpc::ZylMetaInfo> top;
    for (int d = 0; d < kDownloadFiles / 100; ++d) {
      top.push_back(snaptest::Rec("d" + std::to_string(d) + ".stat", zylrpc::mode::Dir | 0755, 0, 1, 2, true));
      std::vector<zylrpc::ZylMetaInfo> recs;
      for (int f = 0; f < 100; ++f) {
        std::string n = "f" + std::to_string(f);
        recs.push_back(snaptest::Rec(n + ".stat", 0644, 11, 1600000000));
        api.files[kRoot + "/data/proj/d" + std::to_string(d) + "/" + n] = "small file\n";
      }
      api.SetMeta(kRoot + "/meta/proj/d" + std::to_string(d), recs);
    }
    api.SetMeta(kRoot + "/meta/proj", top);
  }
  std::string out = tree().dir + "/out";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    run(state, {ZYLSNAP_BIN, "--R", "-q", "-w", std::to_string(state.range(0)), "--url", "127.0.0.1", "--port",
                api.port(), "--pair", "the-pair", "download:" + kRoot + ":/proj", "download:" + out + ":/proj"});
  }
  state.counters["objects/s"] = benchmark::Counter(kDownloadFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Downloadlist)->ArgName("workers")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
