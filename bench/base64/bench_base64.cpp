// Base64 of one transfer piece (a 1 MiB block, as a Getfile part carries
// it) in each variant the processor runs: encoding on the serving side,
// decoding on the fetching side. Bytes per second are of the raw block.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "pkg/util/zb64/zb64.h"

namespace {

std::string Block() {
  std::mt19937_64 rng(1);
  std::string s(1 << 20, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void Encode(benchmark::State& state, zb64::Impl impl) {
  if (!zb64::Supported(impl)) return state.SkipWithError("not supported by this processor");
  const std::string block = Block();
  std::string text(zb64::EncodedSize(block.size()), '\0');
  for (auto _ : state) {
    zb64::EncodeWith(impl, block.data(), block.size(), text.data());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block.size()));
}

void Decode(benchmark::State& state, zb64::Impl impl) {
  if (!zb64::Supported(impl)) return state.SkipWithError("not supported by this processor");
  const std::string block = Block();
  std::string text(zb64::EncodedSize(block.size()), '\0');
  zb64::EncodeWith(zb64::Impl::kScalar, block.data(), block.size(), text.data());
  std::string out(block.size(), '\0');
  for (auto _ : state) {
    if (!zb64::DecodeWith(impl, text, out.data())) return state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block.size()));
}

BENCHMARK_CAPTURE(Encode, scalar, zb64::Impl::kScalar);
BENCHMARK_CAPTURE(Encode, ssse3, zb64::Impl::kSsse3);
BENCHMARK_CAPTURE(Encode, avx2, zb64::Impl::kAvx2);
BENCHMARK_CAPTURE(Decode, scalar, zb64::Impl::kScalar);
BENCHMARK_CAPTURE(Decode, ssse3, zb64::Impl::kSsse3);
BENCHMARK_CAPTURE(Decode, avx2, zb64::Impl::kAvx2);

}  // namespace

BENCHMARK_MAIN();
