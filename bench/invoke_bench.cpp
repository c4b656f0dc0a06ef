// Per-invocation cost of bootstrap through its listener, with a Step
// Functions stand-in that keeps its connections alive: the CPU time of the
// bootstrap process per invocation (goal: under 60 us), side by side with the
// floor program (bench/floor_function.c; goal: at most 1.3 times its CPU, and
// no thread made per invocation or connection), and its resident memory over
// 10,000 invocations (goal: under 10 MB, and flat). BOOTSTRAP and
// FLOOR_FUNCTION name other programs to compare (two bootstraps, say). On a
// shared machine, pin it to a few cores (taskset -c 4-6 ...): the figures
// then vary far less from run to run.
#include "invoke_bench.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

using bench::standin;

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

// Warm CPU per invocation of bootstrap and of the floor program, both started
// with the same environment against the same stand-in, each over a kept
// connection: after a warm-up, rounds of invocations on one and then the other
// (the order alternating), so that what else the machine does falls on both
// alike. CPU time is each process's nanoseconds on a CPU (schedstat). Then
// bootstrap alone serves many connections, some at once, while its threads
// are watched: `threads_new` counts the threads that it made after the
// warm-up (goal: none).
void BM_WarmCpuAgainstFloor(benchmark::State& state) {
  constexpr int kWarmUp = 500;
  constexpr int kRounds = 10;
  constexpr int kPerRound = 2000;
  constexpr int kClients = 64;          // connections at once
  constexpr int kConnectionsEach = 8;   // one after another, per client
  constexpr int kInvocationsEach = 10;  // per connection
  for (auto _ : state) {
    bench::Function boot(bench::free_port(), standin().url());
    bench::Function floor(bench::free_port(), standin().url(), bench::floor_function_path());
    bench::Invoker boot_invoker(boot.port());
    bench::Invoker floor_invoker(floor.port());
    bool failed = false;
    auto invoke = [&](bench::Invoker& invoker) {
      std::string answer = invoker.invoke(bench::kEvent);
      if (answer.rfind(R"({"statusCode":200,)", 0) != 0 && !failed) {
        failed = true;
        state.SkipWithError(answer.c_str());
      }
    };
    for (int i = 0; i < kWarmUp; ++i) {
      invoke(boot_invoker);
      invoke(floor_invoker);
    }
    const std::set<pid_t> warm_threads = boot.thread_ids();
    std::set<pid_t> seen = warm_threads;
    std::size_t most_threads = warm_threads.size();
    auto watch_threads = [&] {
      std::set<pid_t> now = boot.thread_ids();
      most_threads = std::max(most_threads, now.size());
      seen.insert(now.begin(), now.end());
    };

    auto round = [&](const bench::Function& f, bench::Invoker& invoker) {
      const auto before = f.cpu_ns();
      for (int i = 0; i < kPerRound; ++i) invoke(invoker);
      return static_cast<double>((f.cpu_ns() - before).count());
    };
    double boot_ns = 0, floor_ns = 0;
    std::vector<double> ratios;
    for (int r = 0; r < kRounds && !failed; ++r) {
      double b = 0, f = 0;
      if (r % 2 == 0) {
        b = round(boot, boot_invoker);
        f = round(floor, floor_invoker);
      } else {
        f = round(floor, floor_invoker);
        b = round(boot, boot_invoker);
      }
      boot_ns += b;
      floor_ns += f;
      ratios.push_back(b / f);
      watch_threads();
    }

    // Many connections, kClients of them at once.
    std::atomic<bool> clients_failed{false};
    std::atomic<int> running{kClients};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (int k = 0; k < kConnectionsEach; ++k) {
          bench::Invoker invoker(boot.port());
          for (int i = 0; i < kInvocationsEach; ++i) {
            if (invoker.invoke(bench::kEvent).rfind(R"({"statusCode":200,)", 0) != 0) {
              clients_failed = true;
            }
          }
        }
        --running;
      });
    }
    while (running > 0) {
      watch_threads();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& t : clients) t.join();
    watch_threads();
    if (clients_failed && !failed)
      state.SkipWithError("an invocation over a new connection failed");

    const double invocations = static_cast<double>(kRounds) * kPerRound;
    std::sort(ratios.begin(), ratios.end());
    state.counters["bootstrap_cpu_us"] = boot_ns / invocations / 1000;
    state.counters["floor_cpu_us"] = floor_ns / invocations / 1000;
    state.counters["ratio"] = boot_ns / floor_ns;
    state.counters["ratio_median_round"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["threads_warm"] = static_cast<double>(warm_threads.size());
    state.counters["threads_most"] = static_cast<double>(most_threads);
    state.counters["threads_new"] = static_cast<double>(seen.size() - warm_threads.size());
  }
}
BENCHMARK(BM_WarmCpuAgainstFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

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
