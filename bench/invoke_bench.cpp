// Per-invocation cost of bootstrap through its listener, with a Step
// Functions stand-in that keeps its connections alive: the CPU time of the
// bootstrap process per invocation (goal: under 60 us), and its resident
// memory over 10,000 invocations (goal: under 10 MB, and flat).
#include "invoke_bench.h"

#include <benchmark/benchmark.h>

namespace {

bench::SfnStandin& standin() {
  static bench::SfnStandin s;
  return s;
}

void BM_InvokeThroughListener(benchmark::State& state) {
  bench::Function function(bench::free_port(), standin().url());
  bench::Invoker invoker(function.port());
  for (int i = 0; i < 200; ++i) invoker.invoke(bench::kEvent);  // warm connections
  auto cpu_before = function.cpu_time();
  for (auto _ : state) {
    std::string answer = invoker.invoke(bench::kEvent);
    if (answer.rfind(R"({"statusCode":200,)", 0) != 0) state.SkipWithError(answer.c_str());
  }
  auto cpu = function.cpu_time() - cpu_before;
  state.counters["bootstrap_cpu_us_per_invocation"] =
      static_cast<double>(cpu.count()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_InvokeThroughListener)
    ->Iterations(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ResidentMemoryOver10000Invocations(benchmark::State& state) {
  for (auto _ : state) {
    bench::Function function(bench::free_port(), standin().url());
    bench::Invoker invoker(function.port());
    invoker.invoke(bench::kEvent);
    state.counters["rss_kb_after_1"] = static_cast<double>(function.rss_kb());
    for (int i = 1; i <= 10000; ++i) {
      invoker.invoke(bench::kEvent);
      if (i == 1000) state.counters["rss_kb_after_1000"] = static_cast<double>(function.rss_kb());
      if (i == 5000) state.counters["rss_kb_after_5000"] = static_cast<double>(function.rss_kb());
    }
    state.counters["rss_kb_after_10000"] = static_cast<double>(function.rss_kb());
  }
}
BENCHMARK(BM_ResidentMemoryOver10000Invocations)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
