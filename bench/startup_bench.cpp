// Cold start of bootstrap: from exec to its listener answering the first
// connection (goal: under 5 ms). Each iteration starts a new process; the
// first answer is that of a request the listener refuses (404), so that no
// invocation's own work is counted.
#include <benchmark/benchmark.h>

#include <chrono>

#include "invoke_bench.h"

namespace {

namespace http = bench::http;

void BM_ColdStartToFirstAnswer(benchmark::State& state) {
  for (auto _ : state) {
    unsigned short port = bench::free_port();
    auto start = std::chrono::steady_clock::now();
    bench::Function function(port, "http://127.0.0.1:1");
    bench::net::io_context io;
    bench::tcp::socket socket(io);
    boost::system::error_code ec;
    for (;;) {
      socket.connect(bench::tcp::endpoint(bench::net::ip::address_v4::loopback(), port), ec);
      if (!ec) break;
      socket = bench::tcp::socket(io);
      std::this_thread::sleep_for(std::chrono::microseconds(20));  // leave the CPU to it
    }
    auto listening = std::chrono::steady_clock::now();
    http::request<http::string_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    auto answered = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(answered - start).count());
    state.counters["to_listening_ms"] +=
        std::chrono::duration<double, std::milli>(listening - start).count();
  }
  state.counters["to_listening_ms"] /= static_cast<double>(state.iterations());
}
BENCHMARK(BM_ColdStartToFirstAnswer)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
