// CPU time of this process per StartExecution call (body, signing, HTTP and
// reply reading) over one kept-alive connection, and resident memory growth;
// the calls made from a plain thread, and from a task of the loop.
//
// The peer runs in a child process, so that getrusage(RUSAGE_SELF) counts the
// client alone: a minimal C++ responder, and the Python stand-in that checks
// every signature.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>

#include "aws/loopback_server_testing.h"
#include "aws/standin_testing.h"
#include "aws/step_functions.h"
#include "core/loop.h"

namespace {

// This ARN is the stateMachineArn of every call.
constexpr const char* kArn = "arn:aws:states:us-east-1:123456789012:stateMachine:resize";
// Every registration runs this fixed number of iterations, so the figures for resident growth
// cover the same number of calls.
constexpr int kCalls = 10000;

// A 1 KiB event notification, the usual size.
std::string event_json() {
  // A 700-character key brings the event to about 1 KiB.
  std::string key(700, 'k');
  return R"({"Records":[{"eventVersion":"2.1","eventSource":"aws:s3","awsRegion":"us-east-1",)"
         R"("eventTime":"2021-03-03T09:05:07.123Z","eventName":"ObjectCreated:Put",)"
         R"("s3":{"bucket":{"name":"b"},"object":{"key":")" +
         key + R"(","size":1024}}}]})";
}

// User and system CPU seconds of this process (children not included).
std::pair<double, double> cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Seconds and microseconds are combined into one figure. RUSAGE_SELF leaves out children, so the
  // forked responder's work is not counted.
  return {static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6,
          static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6};
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  // The second field of statm is resident pages, which are converted to KiB: 300 pages of 4096
  // bytes are 1200 KiB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs a LoopbackServer that answers every request like StartExecution, in a
// child process; gives its port.
struct ChildResponder {
  pid_t pid = -1;
  int port = 0;
  ChildResponder() {
    // The pipe carries the server's port from the child to the parent, and the parent's read
    // blocks until the child has started the server.
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      // The handler ignores the request and returns a complete raw response, with a Content-Length
      // computed from the body.
      aws::testing::LoopbackServer server([](const std::string&) {
        static const std::string body =
            R"({"executionArn":"arn:aws:states:us-east-1:123456789012:execution:resize:)"
            R"(0b5c1e2e-8d1b-4f7a-9a56-2f1d5d7c3e11","startDate":1.614762307123E9})";
        return "HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.0\r\n"
               "x-amzn-RequestId: 6e3c2b9a-0f4d-4d8e-b1a2-3c4d5e6f7a8b\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
      });
      int server_port = server.port();
      if (write(fds[1], &server_port, sizeof server_port) != sizeof server_port) _exit(1);
      // The child then sleeps until the SIGKILL sent by the destructor.
      pause();
      _exit(0);
    }
    // Any read shorter than an int aborts the benchmark.
    if (read(fds[0], &port, sizeof port) != sizeof port) std::abort();
    close(fds[0]);
    close(fds[1]);
  }
  ~ChildResponder() {
    kill(pid, SIGKILL);
    // Reaping the killed child keeps it from lingering as a zombie.
    waitpid(pid, nullptr, 0);
  }
};

void run_calls(benchmark::State& state, const std::string& endpoint, bool on_task = false) {
  aws::Settings settings;
  settings.region = "us-east-1";
  settings.endpoint_url_sfn = endpoint;
  // The provider returns fixed keys with an empty session token, so signing each call involves no
  // file or network lookup.
  struct Keys : aws::CredentialsProvider {
    std::expected<aws::Credentials, core::ErrorPtr> retrieve(
        const std::shared_ptr<core::Context>&) override {
      return aws::Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "",
                              std::nullopt};
    }
  };
  settings.credentials = std::make_shared<Keys>();
  aws::StepFunctionsClient client(std::make_shared<aws::Session>(std::move(settings)));
  aws::StartExecutionInput request;
  request.stateMachineArn = kArn;
  request.input = event_json();
  auto ctx = core::Context::background();

  // The 200 untimed calls open the connection and warm the caches before the baselines for memory
  // and CPU are taken.
  for (int i = 0; i < 200; ++i) {  // warm up: connection, caches, allocator
    if (!client.StartExecution(ctx, request)) state.SkipWithError("call failed");
  }
  const long rss_before = resident_kib();
  const auto cpu_before = cpu_seconds();
  auto calls_loop = [&] {
    for (auto _ : state) {
      auto result = client.StartExecution(ctx, request);
      if (!result) {
        state.SkipWithError(result.error()->text().c_str());
        // Breaking out on the first error stops the remaining iterations from running.
        break;
      }
      benchmark::DoNotOptimize(result);
    }
  };
  if (on_task) {
    std::promise<void> done;
    // On a task, the calls run inside core::loop while this thread blocks on the promise until the
    // loop finishes. getrusage counts every thread of the process, so the loop's threads are
    // included in the figures.
    core::loop::spawn([&] {
      calls_loop();
      done.set_value();
    });
    done.get_future().wait();
  } else {
    calls_loop();
  }
  const auto cpu_after = cpu_seconds();
  const double calls = static_cast<double>(state.iterations());
  // The per-call figure is the difference in seconds, times 1e6, divided by the iterations: 0.35 s
  // of user time over 10,000 calls is 35 µs.
  const double user = (cpu_after.first - cpu_before.first) * 1e6 / calls;
  const double system = (cpu_after.second - cpu_before.second) * 1e6 / calls;
  state.counters["cpu_us_per_call"] = user + system;
  state.counters["user_us_per_call"] = user;
  state.counters["sys_us_per_call"] = system;
  state.counters["rss_before_kib"] = static_cast<double>(rss_before);
  // Growth is measured from the point after the warm-up, so memory taken by the connection and
  // caches during warm-up is not counted.
  state.counters["rss_growth_kib"] = static_cast<double>(resident_kib() - rss_before);
}

void BM_StartExecution_CppResponder(benchmark::State& state) {
  ChildResponder responder;
  run_calls(state, "http://127.0.0.1:" + std::to_string(responder.port));
}

void BM_StartExecution_CppResponder_OnTask(benchmark::State& state) {
  ChildResponder responder;
  run_calls(state, "http://127.0.0.1:" + std::to_string(responder.port), true);
}

void BM_StartExecution_PythonStandin(benchmark::State& state) {
  const auto root = std::filesystem::path(__FILE__).parent_path().parent_path();
  aws::testing::SfnStandin standin({}, root.string());
  run_calls(state, standin.url());
  if (standin.stat("signature_failures") != 0) state.SkipWithError("signature refused");
}

BENCHMARK(BM_StartExecution_CppResponder)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartExecution_CppResponder_OnTask)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartExecution_PythonStandin)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
