// Throughput of a whole-file fetch (Getfile from each announced offset)
// between two endpoints joined by the relay over loopback TLS, and the
// stages that make up its cost: LZ4, the JSON/base64 form of a part, and its
// decoding. Source and destination live on tmpfs.
//
//   build/bench/transfer/bench_transfer [--benchmark_filter=...]
// ZYL_BENCH_MIB sets the file size (default 256).
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/zylrpc/records.h"
#include "app/zylrpc/transfer.h"
#include "tests/zylrpc_transfer/drivers.h"
#include "tests/zylrpc_transfer/fixture.h"

namespace {

std::int64_t FileMiB() {
  const char* v = std::getenv("ZYL_BENCH_MIB");
  return v ? std::atoll(v) : 256;
}

// Concatenated shared libraries: data that compresses the way binaries do.
std::string Compressible(std::size_t n) {
  std::string s;
  for (const auto& e : std::filesystem::recursive_directory_iterator(
           "/usr/lib/x86_64-linux-gnu", std::filesystem::directory_options::skip_permission_denied)) {
    if (s.size() >= n) break;
    if (e.is_regular_file() && e.path().string().find(".so") != std::string::npos) s += xfer::ReadAll(e.path());
  }
  while (s.size() < n) s += s.empty() ? std::string(n, 'a') : s.substr(0, n - s.size());
  s.resize(n);
  return s;
}

double CpuSeconds() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Scratch {
  std::string dir = xfer::ScratchDir();
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// args: 0 random / 1 compressible; 0 another host / 1 same host (paced).
void BM_GetfileThroughRelay(benchmark::State& state) {
  const bool compressible = state.range(0) == 1;
  const bool sameHost = state.range(1) == 1;
  const std::size_t size = static_cast<std::size_t>(FileMiB()) << 20;
  Scratch s;
  const std::string src = s.dir + "/src", dst = s.dir + "/dst";
  xfer::WriteAt(src, 0, compressible ? Compressible(size) : xfer::RandomBytes(size, 1));
  std::string host;
  if (sameHost) {
    char b[256] = {};
    ::gethostname(b, sizeof b - 1);
    host = b;
  }
  zlog::SetOutputFile("/dev/null");
  xfer::Peers peers;
  double cpu = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds();
    std::int64_t code = 0;
    auto err = xfer::Fetch(peers.cloud(), "OnpremRpc", src, dst, code, nullptr, host);
    cpu += CpuSeconds() - c0;
    if (err || code != 0) state.SkipWithError("fetch failed");
  }
  zlog::SetStdout();
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * size));
  state.counters["cpu_s_per_GiB"] = cpu / (static_cast<double>(static_cast<std::size_t>(state.iterations()) * size) / (1 << 30));
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
}
BENCHMARK(BM_GetfileThroughRelay)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"compressible", "same_host"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// A whole-file upload (Putfile: the on-prem side pulls the file back), onto
// an existing destination of the same size, as the write-back of a changed
// file does. args: 0 random / 1 compressible.
void BM_PutfileThroughRelay(benchmark::State& state) {
  const bool compressible = state.range(0) == 1;
  const std::size_t size = static_cast<std::size_t>(FileMiB()) << 20;
  Scratch s;
  const std::string src = s.dir + "/src", dst = s.dir + "/dst";
  const std::string content = compressible ? Compressible(size) : xfer::RandomBytes(size, 1);
  xfer::WriteAt(src, 0, content);
  xfer::WriteAt(dst, 0, content);
  zlog::SetOutputFile("/dev/null");
  xfer::Peers peers;
  double cpu = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds();
    auto r = xfer::Upload(peers.cloud(), src, dst);
    cpu += CpuSeconds() - c0;
    if (r.err || r.final.Error != 0) state.SkipWithError("upload failed");
  }
  zlog::SetStdout();
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * size));
  state.counters["cpu_s_per_GiB"] = cpu / (static_cast<double>(static_cast<std::size_t>(state.iterations()) * size) / (1 << 30));
}
BENCHMARK(BM_PutfileThroughRelay)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("compressible")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// ---- stages of one 1 MiB part ----------------------------------------------------

std::string Piece(bool compressible) { return compressible ? Compressible(1 << 20) : xfer::RandomBytes(1 << 20, 2); }

void BM_Lz4Compress(benchmark::State& state) {
  auto in = Piece(state.range(0) == 1);
  std::vector<char> st(static_cast<std::size_t>(LZ4_sizeofState()));
  std::string out;
  for (auto _ : state) benchmark::DoNotOptimize(zylrpc::CompressBlock(in, out, st.data()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_Lz4Compress)->Arg(0)->Arg(1)->ArgName("compressible");

void BM_Lz4Decompress(benchmark::State& state) {
  auto in = Piece(state.range(0) == 1);
  std::vector<char> st(static_cast<std::size_t>(LZ4_sizeofState()));
  std::string block;
  (void)zylrpc::CompressBlock(in, block, st.data());
  std::vector<char> out(zylrpc::kDecompressBuf);
  for (auto _ : state) benchmark::DoNotOptimize(zylrpc::DecompressBlock(block, out.data(), out.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_Lz4Decompress)->Arg(0)->Arg(1)->ArgName("compressible");

zylrpc::Outgoing RandomPart() {
  zylrpc::Outgoing o;
  o.Time = zjson::Time::Now();
  o.From = "onprem1";
  o.Message = "/some/path/of/a/file";
  std::vector<char> st(static_cast<std::size_t>(LZ4_sizeofState()));
  (void)zylrpc::CompressBlock(Piece(false), o.Data.str(), st.data());
  return o;
}

void BM_PartMarshal(benchmark::State& state) {
  auto o = RandomPart();
  for (auto _ : state) benchmark::DoNotOptimize(zjson::Marshal(o));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(o.Data.size()));
}
BENCHMARK(BM_PartMarshal);

void BM_PartUnmarshal(benchmark::State& state) {
  auto js = zjson::Marshal(RandomPart());
  zylrpc::Outgoing o;
  for (auto _ : state) benchmark::DoNotOptimize(zjson::Unmarshal(js, o));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(o.Data.size()));
}
BENCHMARK(BM_PartUnmarshal);

void BM_EnvelopeDecode(benchmark::State& state) {
  birpc::Message m;
  m.ID = 12;
  m.More = 3;
  m.Result = zjson::Marshal(RandomPart());
  auto js = birpc::MarshalMessage(m);
  for (auto _ : state) {
    birpc::Message out;
    benchmark::DoNotOptimize(birpc::DecodeMessage(js, out));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(js.size()));
}
BENCHMARK(BM_EnvelopeDecode);

}  // namespace

BENCHMARK_MAIN();
