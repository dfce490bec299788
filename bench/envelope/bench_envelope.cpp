// The envelope's hot path: a reply part carrying one 1 MiB LZ4 chunk, encoded
// and decoded as the endpoint does it, and read as the hub's relay reads it
// (head decoded, the part's JSON checked in place); and small calls through
// the relay.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <algorithm>
#include <random>

#include "app/zflow/frames.h"
#include "app/zylrpc/records.h"
#include "pkg/birpc/message.h"
#include "tests/support/peers.h"

namespace {

std::string Chunk() {
  // Half random, half repetitive: compresses to a little over 0.5 MiB, like
  // mixed file content.
  std::string raw(1 << 20, '\0');
  std::mt19937_64 rng(1);
  for (size_t i = 0; i < raw.size() / 2; i += 8) {
    auto v = rng();
    std::memcpy(&raw[i], &v, 8);
  }
  for (size_t i = raw.size() / 2; i < raw.size(); ++i) raw[i] = static_cast<char>('a' + i % 7);
  std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))), '\0');
  int n = LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void BM_EncodeReplyPart(benchmark::State& st) {
  zylrpc::Outgoing o;
  o.Data = zjson::Bytes(Chunk());
  o.Next = 1 << 20;
  for (auto _ : st) {
    birpc::Message m;
    m.Dst = 3;
    m.ID = 99;
    m.More = 1;
    m.Result = zjson::Marshal(o);
    auto enc = birpc::EncodeMessage(m);
    benchmark::DoNotOptimize(enc.head.data());
    benchmark::DoNotOptimize(enc.body.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(static_cast<std::size_t>(st.iterations()) * o.Data.size()));
}
BENCHMARK(BM_EncodeReplyPart)->Unit(benchmark::kMicrosecond);

// The frame of a reply part carrying one chunk, as it goes on the wire.
std::string ReplyPartFrame() {
  zylrpc::Outgoing o;
  o.Data = zjson::Bytes(Chunk());
  birpc::Message m;
  m.Dst = 3;
  m.ID = 99;
  m.More = 1;
  m.Result = zjson::Marshal(o);
  return birpc::MarshalMessage(m);
}

void BM_DecodeReplyPart(benchmark::State& st) {
  const std::string frame = ReplyPartFrame();
  std::size_t chunk = 0;
  for (auto _ : st) {
    birpc::Message in;
    if (birpc::DecodeMessage(frame, in)) st.SkipWithError("decode");
    zylrpc::Outgoing out;
    if (zjson::Unmarshal(*in.Result, out)) st.SkipWithError("unmarshal");
    benchmark::DoNotOptimize(out.Data.data());
    chunk = out.Data.size();
  }
  st.SetBytesProcessed(static_cast<int64_t>(static_cast<std::size_t>(st.iterations()) * chunk));
}
BENCHMARK(BM_DecodeReplyPart)->Unit(benchmark::kMicrosecond);

void BM_RelayReadReplyPart(benchmark::State& st) {
  std::string frame = ReplyPartFrame();
  for (auto _ : st) {
    zflow::BlankLineFeeds(frame.data(), frame.size());
    birpc::Message in;
    std::optional<zflow::Span> args, result;
    if (zflow::DecodeRelayedText(frame, in, args, result) || !result) st.SkipWithError("relay decode");
    benchmark::DoNotOptimize(result);
  }
  st.SetBytesProcessed(static_cast<int64_t>(static_cast<std::size_t>(st.iterations()) * frame.size()));
}
BENCHMARK(BM_RelayReadReplyPart)->Unit(benchmark::kMicrosecond);

// A hostile frame: a result string of 1 MiB of control bytes and escapes,
// refused; its cost must stay that of one pass, not one per byte.
void BM_RelayRefusesHostilePart(benchmark::State& st) {
  // Each unit: a control byte, an escaped backslash, an escaped quote.
  const char unit[] = {'\x01', '\\', '\\', '\\', '"'};
  std::string body;
  for (int i = 0; i < (1 << 18); ++i) body.append(unit, sizeof unit);
  std::string frame = R"({"dst":3,"id":99,"more":1,"result":")" + body + R"("})";
  for (auto _ : st) {
    birpc::Message in;
    std::optional<zflow::Span> args, result;
    if (!zflow::DecodeRelayedText(frame, in, args, result)) st.SkipWithError("hostile part accepted");
  }
  st.SetBytesProcessed(static_cast<int64_t>(static_cast<std::size_t>(st.iterations()) * frame.size()));
}
BENCHMARK(BM_RelayRefusesHostilePart)->Unit(benchmark::kMicrosecond);

struct Echo {
  zerr::Error Call(const zylrpc::Incoming& in, zylrpc::Outgoing& out) {
    out.Message = in.Message;
    return {};
  }
};

void BM_SmallCallThroughRelay(benchmark::State& st) {
  auto reg = birpc::NewRegistry();
  auto svc = std::make_shared<Echo>();
  reg->RegisterService("Echo", {birpc::Single("Call", svc, &Echo::Call)});
  testsupport::PeerPair pair(reg, birpc::NewRegistry());
  std::vector<double> lat;
  lat.reserve(100000);
  zylrpc::Incoming in;
  in.Message = "/some/path";
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    zylrpc::Outgoing out;
    if (pair.cloud->ep->Call("Echo.Call", in, out)) st.SkipWithError("call");
    lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    st.counters["p50_us"] = lat[lat.size() / 2];
    st.counters["p99_us"] = lat[lat.size() * 99 / 100];
  }
  st.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SmallCallThroughRelay)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
