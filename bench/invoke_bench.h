// Helpers of the process-level benchmarks: start bootstrap with an environment
// that reaches only loopback, talk HTTP to it, read its CPU time and memory.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// The folder of this benchmark's executable (build/<type>/bench).
inline std::string bench_dir() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
  return path.substr(0, path.rfind('/'));
}

// BOOTSTRAP, else the bootstrap of the build that holds this benchmark.
inline std::string bootstrap_path() {
  if (const char* p = std::getenv("BOOTSTRAP")) return p;
  std::string dir = bench_dir();
  return dir.substr(0, dir.rfind('/')) + "/bootstrap";
}

// FLOOR_FUNCTION, else the floor program built beside this benchmark
// (bench/floor_function.c): the least work an invocation can take, started
// with the same environment as bootstrap.
inline std::string floor_function_path() {
  if (const char* p = std::getenv("FLOOR_FUNCTION")) return p;
  return bench_dir() + "/floor_function";
}

inline unsigned short free_port() {
  net::io_context io;
  tcp::acceptor a(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// A running bootstrap (or another program at `path` that takes the same
// environment); killed when destroyed.
class Function {
 public:
  Function(unsigned short port, const std::string& sfn_url,
           const std::string& path = bootstrap_path())
      : port_(port) {
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=/nonexistent",
        "AWS_CONFIG_FILE=/nonexistent/config",
        "AWS_SHARED_CREDENTIALS_FILE=/nonexistent/credentials",
        "AWS_REGION=us-east-1",
        "AWS_ACCESS_KEY_ID=AKIDEXAMPLE",
        "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
        "AWS_EC2_METADATA_DISABLED=true",
        "AWS_ENDPOINT_URL_SFN=" + sfn_url,
        "STATE_MACHINE_ARN=arn:aws:states:us-east-1:123456789012:stateMachine:demo",
        "AWS_LAMBDA_FUNCTION_NAME=bench",
        "_LAMBDA_SERVER_PORT=" + std::to_string(port),
    };
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = path;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    started_ = std::chrono::steady_clock::now();
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      throw std::runtime_error("cannot start " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Function() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  unsigned short port() const { return port_; }
  // When the process was started (just before posix_spawn).
  std::chrono::steady_clock::time_point started() const { return started_; }

  // User + system CPU time of the process so far.
  std::chrono::microseconds cpu_time() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return std::chrono::microseconds((utime + stime) * 1000000 / sysconf(_SC_CLK_TCK));
  }

  // Nanoseconds on a CPU so far, summed over the threads that the process has
  // now (the first field of each thread's schedstat): finer than cpu_time(),
  // which counts clock ticks, but it misses the time of threads that have
  // ended, so use it where thread_ids() stays the same.
  std::chrono::nanoseconds cpu_ns() const {
    long long total = 0;
    for (pid_t tid : thread_ids()) {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(tid) +
                       "/schedstat");
      long long ns = 0;
      if (in >> ns) total += ns;
    }
    return std::chrono::nanoseconds(total);
  }

  // The ids of the process's threads now.
  std::set<pid_t> thread_ids() const {
    std::set<pid_t> ids;
    std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
      }
      closedir(d);
    }
    return ids;
  }

  // Resident memory in kB: now, and the most it has been.
  long rss_kb() const { return status_kb("VmRSS:"); }
  long peak_rss_kb() const { return status_kb("VmHWM:"); }

 private:
  long status_kb(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return -1;
  }

  pid_t pid_ = 0;
  unsigned short port_;
  std::chrono::steady_clock::time_point started_;
};

// One kept-alive connection that posts invocations.
class Invoker {
 public:
  explicit Invoker(unsigned short port) : socket_(io_) {
    for (;;) {
      boost::system::error_code ec;
      socket_.connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
      if (!ec) break;
      socket_ = tcp::socket(io_);
    }
    socket_.set_option(tcp::no_delay(true));
  }
  std::string invoke(const std::string& payload) {
    http::request<http::string_body> req{http::verb::post,
                                         "/2015-03-31/functions/bench/invocations", 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = payload;
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    return std::move(res.body());
  }

 private:
  net::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// A Step Functions stand-in that answers every StartExecution at once, over
// kept-alive connections, in a thread of this process.
class SfnStandin {
 public:
  SfnStandin() : acceptor_(io_, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
    std::thread([this] {
      for (;;) {
        tcp::socket socket(io_);
        acceptor_.accept(socket);
        std::thread(serve, std::move(socket)).detach();
      }
    }).detach();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  static void serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/x-amz-json-1.0");
      res.set("x-amzn-RequestId", "00000000-0000-0000-0000-000000000000");
      res.body() =
          R"({"executionArn":"arn:aws:states:us-east-1:123456789012:execution:demo:x","startDate":1.7E9})";
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec) return;
    }
  }
  net::io_context io_;
  tcp::acceptor acceptor_;
};

// The process's one stand-in, made at the first call. Never destroyed: its
// threads serve until the process ends.
inline SfnStandin& standin() {
  static auto* s = new SfnStandin;
  return *s;
}

inline const std::string kEvent =
    R"({"Records":[{"eventVersion":"2.1","eventSource":"aws:s3","awsRegion":"eu-west-1","eventTime":"2020-06-01T12:34:56.000Z","eventName":"ObjectCreated:Put","userIdentity":{"principalId":"P1"},"requestParameters":{"sourceIPAddress":"192.0.2.10"},"responseElements":{"x-amz-request-id":"R1","x-amz-id-2":"I2"},"s3":{"s3SchemaVersion":"1.0","configurationId":"c1","bucket":{"name":"photos-in","ownerIdentity":{"principalId":"P2"},"arn":"arn:aws:s3:::photos-in"},"object":{"key":"a<b\"c.jpg","size":1024,"eTag":"e1","sequencer":"s1"}}}]})";

}  // namespace bench
