// Cold start of bootstrap, measured against two yardsticks started in the same
// rounds, in turn, so that a shared machine's load falls on all three alike:
//   - a trivial static C listener (bench/trivial_listener.c): socket, bind,
//     listen, nothing else;
//   - the floor program (bench/floor_function.c): the system calls that one
//     invocation cannot avoid, nothing else.
// Each round starts each program anew. Reported as medians over the rounds:
//   listening_ratio     exec to listening, bootstrap / trivial listener
//                       (goal: at most 1.5)
//   first_answer_ratio  exec to the answer of the first invocation (which
//                       starts one execution at a stand-in that answers at
//                       once), bootstrap / floor program (goal: at most 1.5)
// and beside them the times themselves, the floor program's own exec to
// listening against the trivial listener (what linking against glibc alone
// costs), and bootstrap's peak resident memory after its first answer.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "invoke_bench.h"

namespace {

namespace http = bench::http;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

using bench::standin;

// Connects to 127.0.0.1:port as soon as something listens there.
int connect_when_listening(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::microseconds(20));  // leave the CPU to it
  }
}

struct ColdStart {
  double to_listening_ms = 0;
  double to_first_answer_ms = 0;
  long peak_rss_kb = 0;
};

// Starts `path`, waits until it listens and, with `invoke`, sends it one
// invocation and reads the answer.
ColdStart cold_start(const std::string& path, bool invoke) {
  bench::Function function(bench::free_port(), standin().url(), path);
  int fd = connect_when_listening(function.port());
  ColdStart result;
  result.to_listening_ms = ms(Clock::now() - function.started());
  bench::net::io_context io;
  bench::tcp::socket socket(io);
  socket.assign(bench::tcp::v4(), fd);
  if (invoke) {
    http::request<http::string_body> req{http::verb::post,
                                         "/2015-03-31/functions/bench/invocations", 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = bench::kEvent;
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    result.to_first_answer_ms = ms(Clock::now() - function.started());
    if (res.body().rfind(R"({"statusCode":200,)", 0) != 0) {
      throw std::runtime_error(path + " answered: " + res.body());
    }
    result.peak_rss_kb = function.peak_rss_kb();
  }
  return result;
}

void BM_ColdStartAgainstYardsticks(benchmark::State& state) {
  const std::string trivial = bench::bench_dir() + "/trivial_listener";
  const std::string floor = bench::floor_function_path();
  const std::string bootstrap = bench::bootstrap_path();
  std::vector<double> trivial_listening, bootstrap_listening, listening_ratio, floor_ratio;
  std::vector<double> floor_answer, bootstrap_answer, answer_ratio, peak_rss;
  int round = 0;
  for (auto _ : state) {
    ColdStart t, f, b;
    // The order turns each round, so that none is always first after a pause.
    for (int i = 0; i < 3; ++i) {
      switch ((round + i) % 3) {
        case 0:
          t = cold_start(trivial, false);
          break;
        case 1:
          f = cold_start(floor, true);
          break;
        case 2:
          b = cold_start(bootstrap, true);
          break;
      }
    }
    ++round;
    trivial_listening.push_back(t.to_listening_ms);
    bootstrap_listening.push_back(b.to_listening_ms);
    listening_ratio.push_back(b.to_listening_ms / t.to_listening_ms);
    floor_ratio.push_back(f.to_listening_ms / t.to_listening_ms);
    floor_answer.push_back(f.to_first_answer_ms);
    bootstrap_answer.push_back(b.to_first_answer_ms);
    answer_ratio.push_back(b.to_first_answer_ms / f.to_first_answer_ms);
    peak_rss.push_back(static_cast<double>(b.peak_rss_kb));
    state.SetIterationTime(b.to_first_answer_ms / 1000);
  }
  state.counters["trivial_listening_ms"] = median(trivial_listening);
  state.counters["bootstrap_listening_ms"] = median(bootstrap_listening);
  state.counters["listening_ratio"] = median(listening_ratio);
  state.counters["floor_listening_ratio"] = median(floor_ratio);
  state.counters["floor_first_answer_ms"] = median(floor_answer);
  state.counters["bootstrap_first_answer_ms"] = median(bootstrap_answer);
  state.counters["first_answer_ratio"] = median(answer_ratio);
  state.counters["bootstrap_peak_rss_kb"] = median(peak_rss);
}
BENCHMARK(BM_ColdStartAgainstYardsticks)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
