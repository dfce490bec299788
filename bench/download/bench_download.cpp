// A directory download through the on-prem client's debug API
// (Download_dir, download mode) of a tree of 1,000 files of 4 KiB, side by
// side with `rsync -a` and `cp -r` of the same tree on the same disk. The
// whole job runs as it does in use: the real zyld in its data role, zylc
// started beside a zylsnap, and the cloud-side client in this process
// serving the cached tree. Each iteration copies into a fresh target.
//
//   build/bench/download/bench_download --benchmark_counters_tabular=true
//
// rsync comes from scripts/setup-bench.sh; without it BM_RsyncA is skipped.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/zylrpc/records.h"
#include "pkg/httpx/http.h"
#include "pkg/util/subproc/subproc.h"
#include "tests/client/harness.h"
#include "tests/client/procs.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;
using namespace clienttest;

namespace {

constexpr int kFiles = 1000;
constexpr std::size_t kSize = 4096;

// The programs' environment; the spin setting of this process's
// environment (ZYLVANTA_SPIN_US) reaches them too, so that it can be tried.
std::vector<std::string> Env() {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  if (const char* spin = std::getenv("ZYLVANTA_SPIN_US")) env.push_back(std::string("ZYLVANTA_SPIN_US=") + spin);
  return env;
}

// A 184-byte cache record whose content is in the cache.
void WriteRecord(const std::string& path) {
  std::string rec(184, '\0');
  zylrpc::ZylHeader h;
  h.CurrentLocation = 2;
  h.SyncTime = 1700000000;
  h.Encode(reinterpret_cast<unsigned char*>(rec.data()));
  testsupport::WriteFile(path, rec);
}

struct Setup {
  std::string dir, root, src;
  testsupport::TestPki pki;
  int port = 0, dport = 0;
  std::unique_ptr<Zyld> hub;
  std::unique_ptr<Child> zylc;
  std::unique_ptr<LoopClient> cloud;
  bool ok = false;

  Setup() {
    ::umask(022);
    dir = testsupport::MakeTempDir("bench-download-");
    pki = MakeZyldPki(dir);
    MakeZylcDir(dir, pki.caFile);
    root = dir + "/cache/acme-proj/cache_dir";
    src = root + "/data/proj";
    fs::create_directories(src);
    fs::create_directories(root + "/meta/proj");
    std::string block(kSize, 'x');
    for (int i = 0; i < kFiles; ++i) {
      std::string name = "f" + std::to_string(i);
      block[0] = static_cast<char>('a' + i % 26);
      testsupport::WriteFile(src + "/" + name, block);
      WriteRecord(root + "/meta/proj/" + name + ".stat");
    }
    fs::create_directories(dir + "/bin");
    fs::copy_file(ZYLC_BIN, dir + "/bin/zylc");
    fs::create_symlink(ZYLSNAP_BIN, dir + "/bin/zylsnap");
    hub = testsupport::StartDataZyld(ZYLD_BIN, dir, Env());
    if (!hub->serving()) return;
    port = hub->port();
    dport = FreePort();
    zylc = std::make_unique<Child>(
        std::vector<std::string>{dir + "/bin/zylc", "--url", "127.0.0.1", "--port", std::to_string(port), "--pair",
                                 "the-pair", "--VPN", "--debugport", std::to_string(dport)},
        dir + "/zylc", Env(), dir + "/zylc.log");
    if (!WaitFor([&] { return zylc->Count("Connection is Ready") >= 1; })) return;
    if (!WaitFor([&] { return CanConnect(dport); })) return;
    auto conf = command::NewClientConfig("127.0.0.1", std::to_string(port), "", "0", false, "", false, "the-pair", 10,
                                         false);
    conf->Server.Cert = pki.caFile;
    cloud = std::make_unique<LoopClient>(conf, clib::Options{.tick = std::chrono::milliseconds(200)});
    cloud->Start();
    ok = WaitFor([&] { return cloud->client->State() == "ready"; });
  }
  ~Setup() {
    cloud.reset();
    zylc.reset();
    hub.reset();
    fs::remove_all(dir);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

int Count(const std::string& d) {
  int n = 0;
  if (fs::exists(d))
    for (const auto& e : fs::directory_iterator(d)) n += e.is_regular_file();
  return n;
}

void Copies(benchmark::State& state, const std::function<bool(const std::string& tgt)>& run) {
  auto& s = setup();
  if (!s.ok) {
    state.SkipWithError("the hub, zylc or the cloud-side client did not start");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string tgt = s.dir + "/tgt" + std::to_string(n++);
    fs::remove_all(tgt);
    state.ResumeTiming();
    if (!run(tgt)) {
      state.SkipWithError("the copy failed");
      return;
    }
    state.PauseTiming();
    if (Count(tgt) != kFiles) {
      state.SkipWithError(("copied " + std::to_string(Count(tgt)) + " files").c_str());
      return;
    }
    fs::remove_all(tgt);
    state.ResumeTiming();
  }
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(kFiles), benchmark::Counter::kIsIterationInvariantRate);
}

bool Sh(std::vector<std::string> argv) {
  subproc::Options o;
  o.argv = std::move(argv);
  o.env = Env();
  return subproc::Run(o).status.code == 0;
}

void BM_DownloadDir(benchmark::State& state) {
  Copies(state, [](const std::string& tgt) {
    auto& s = setup();
    auto q = [](const std::string& v) { return httpx::QueryEscape(v); };
    std::string url = "http://127.0.0.1:" + std::to_string(s.dport) + "/debug/Download_dir?pair=the-pair&cachedir=" +
                      q(s.dir + "/cache") + "&customer=acme&name=proj&src=proj&dst=" + q(tgt + "/x") +
                      "&filter=&url=127.0.0.1&port=" + std::to_string(s.dport) + "&debug=0&remote_repo_path=" +
                      q(s.dir + "/repo");
    subproc::Options o;
    o.argv = {"/usr/bin/curl", "-s", "-g", "--max-time", "600", url};
    o.env = Env();
    auto out = subproc::Run(o);
    return out.status.code == 0 && out.out.find("Finished successfully") != std::string::npos;
  });
}

void BM_RsyncA(benchmark::State& state) {
  if (!fs::exists("/usr/bin/rsync")) {
    state.SkipWithError("rsync is not installed (scripts/setup-bench.sh)");
    return;
  }
  Copies(state, [](const std::string& tgt) { return Sh({"/usr/bin/rsync", "-a", setup().src + "/", tgt + "/"}); });
}

void BM_CpR(benchmark::State& state) {
  Copies(state, [](const std::string& tgt) { return Sh({"/bin/cp", "-r", setup().src, tgt}); });
}

BENCHMARK(BM_DownloadDir)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RsyncA)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CpR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
