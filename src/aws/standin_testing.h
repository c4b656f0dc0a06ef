// Runs tools/sfn_standin.py as a child process for tests, and talks to its
// control endpoints.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "aws/http.h"

namespace aws::testing {

class SfnStandin {
 public:
  // Extra arguments are passed to the stand-in (e.g. --tls-cert C --tls-key K).
  // `root` is the source tree that holds tools/sfn_standin.py.
  explicit SfnStandin(std::vector<std::string> args = {}, std::string root = default_root()) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::string script = root + "/tools/sfn_standin.py";
      std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), script.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
    char line[64] = {};
    if (!std::fgets(line, sizeof line, out_) || std::sscanf(line, "PORT %d", &port_) != 1) {
      throw std::runtime_error("the stand-in did not start");
    }
  }
  ~SfnStandin() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::fclose(out_);
  }

  int port() const { return port_; }
  std::string url(const std::string& scheme = "http", const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port_);
  }

  // A control request over plain HTTP; the reply's body.
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body = {}) {
    HttpRequest request;
    request.method = method;
    request.url = *Url::parse(url() + path);
    request.body = body;
    auto reply = http_.send(core::Context::background(), request);
    if (!reply) throw std::runtime_error(reply.error()->text());
    return reply->body;
  }
  void fail(const std::string& spec) { control("POST", "/_standin/fail", spec); }
  std::string executions() { return control("GET", "/_standin/executions"); }
  // A counter of /_standin/stats: "requests", "connections" or "signature_failures".
  int stat(const std::string& name) {
    std::string stats = control("GET", "/_standin/stats");
    auto at = stats.find("\"" + name + "\": ");
    if (at == std::string::npos) throw std::runtime_error("no stat " + name);
    return std::stoi(stats.substr(at + name.size() + 4));
  }

 private:
  static std::string default_root() {
#ifdef SOURCE_DIR
    return SOURCE_DIR;
#else
    return ".";
#endif
  }

  pid_t pid_ = -1;
  int port_ = 0;
  FILE* out_ = nullptr;
  HttpClient http_;
};

}  // namespace aws::testing
