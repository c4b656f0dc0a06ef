// A tiny HTTP/1.1 server on 127.0.0.1 for tests of the HTTP layer: each
// connection is served on a thread of its own by a function that maps the raw
// request to the raw reply (empty: close the connection without answering).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace aws::testing {

class LoopbackServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int connections() const { return connections_.load(); }
  // Closes each connection after its first reply, without saying so.
  void close_after_reply() { close_after_reply_ = true; }
  int requests() const { return requests_.load(); }
  // Waits until the server has closed `n` connections (true), or 10 s.
  bool wait_closed(int n) {
    std::unique_lock lock(mu_);
    return closed_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_ >= n; });
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      std::lock_guard lock(mu_);
      clients_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  // Reads one request (headers and a Content-Length body); empty at EOF.
  static std::string read_request(int c, std::string& pending) {
    char buf[4096];
    for (;;) {
      auto end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        auto at = pending.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(pending.substr(at + 16));
        if (pending.size() >= end + 4 + length) {
          std::string request = pending.substr(0, end + 4 + length);
          pending.erase(0, end + 4 + length);
          return request;
        }
      }
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return {};
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  void serve(int c) {
    std::string pending;
    for (;;) {
      std::string request = read_request(c, pending);
      if (request.empty()) break;
      ++requests_;
      std::string reply = handler_(request);
      if (reply.empty()) break;
      if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
      if (close_after_reply_) break;
    }
    // Forgotten before it is closed, so that the destructor never shuts down
    // a descriptor that has been given to another socket since.
    std::lock_guard lock(mu_);
    clients_.erase(std::find(clients_.begin(), clients_.end(), c));
    ::close(c);
    ++closed_;
    closed_cv_.notify_all();
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> close_after_reply_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable closed_cv_;
  int closed_ = 0;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
};

}  // namespace aws::testing
