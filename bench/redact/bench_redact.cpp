// Redaction of text that is logged or echoed back (an undecodable "/orvenq"
// metadata field comes back whole, up to the API's body bound): the time
// per byte must not grow with the text.
//   armour   many PEM-like blocks without a BEGIN line
//   members  JSON with secret members
//   plain    text without anything to redact
#include <benchmark/benchmark.h>

#include <string>

#include "app/project/runner.h"

namespace {

std::string Repeat(const std::string& unit, size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  return s;
}

void Run(benchmark::State& state, const std::string& unit) {
  std::string text = Repeat(unit, static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(project::Redact(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Armour(benchmark::State& state) { Run(state, "PRIVATE KEY----------END-----"); }
void BM_Members(benchmark::State& state) { Run(state, R"({"id":"a","key":"s3cr3t","name":"p1"},)"); }
void BM_Plain(benchmark::State& state) { Run(state, "2026/12/15 07:00:00 line of ordinary output\n"); }

BENCHMARK(BM_Armour)->Arg(16 << 10)->Arg(256 << 10)->Arg(4 << 20);
BENCHMARK(BM_Members)->Arg(16 << 10)->Arg(256 << 10)->Arg(4 << 20);
BENCHMARK(BM_Plain)->Arg(16 << 10)->Arg(256 << 10)->Arg(4 << 20);

}  // namespace

BENCHMARK_MAIN();
