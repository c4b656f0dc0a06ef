#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>

#include "lambda/transport.h"

namespace lambda {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

constexpr std::string_view kVersion = "/2018-06-01";
constexpr auto kDefaultTimeout = std::chrono::seconds(300);

// One kept-alive connection to the Runtime API; reconnects when the service
// closed it between two exchanges.
class RuntimeApi {
 public:
  explicit RuntimeApi(std::string api) : api_(std::move(api)), socket_(io_) {
    auto colon = api_.rfind(':');
    if (colon == std::string::npos)
      exit_failure("AWS_LAMBDA_RUNTIME_API is not host:port: " + api_);
    host_ = api_.substr(0, colon);
    port_ = api_.substr(colon + 1);
    if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') {
      host_ = host_.substr(1, host_.size() - 2);
    }
  }

  http::response<http::string_body> exchange(http::request<http::string_body> req) {
    req.version(11);
    req.set(http::field::host, api_);
    req.keep_alive(true);
    req.prepare_payload();
    for (int attempt = 0;; ++attempt) {
      boost::system::error_code ec;
      if (!socket_.is_open()) connect();
      http::write(socket_, req, ec);
      http::response_parser<http::string_body> parser;
      parser.header_limit(1024 * 1024);
      parser.body_limit(std::uint64_t{64} * 1024 * 1024);
      if (!ec) http::read(socket_, buffer_, parser, ec);
      if (!ec) {
        auto res = parser.release();
        if (!res.keep_alive()) close();
        return res;
      }
      close();
      // A connection that the service closed while idle is made again once.
      if (attempt > 0)
        exit_failure("Runtime API " + std::string(req.target()) + ": " + ec.message());
    }
  }

 private:
  void connect() {
    boost::system::error_code ec;
    tcp::resolver resolver(io_);
    auto endpoints = resolver.resolve(host_, port_, ec);
    if (!ec) net::connect(socket_, endpoints, ec);
    if (ec) exit_failure("Runtime API " + api_ + ": " + ec.message());
    socket_.set_option(tcp::no_delay(true), ec);
    buffer_.clear();
  }
  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  std::string api_, host_, port_;
  net::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

std::string header(const http::response<http::string_body>& res, std::string_view name) {
  auto it = res.find(boost::beast::string_view(name.data(), name.size()));
  return it == res.end() ? std::string() : std::string(it->value());
}

Invocation next_invocation(RuntimeApi& api) {
  http::request<http::string_body> req{http::verb::get,
                                       std::string(kVersion) + "/runtime/invocation/next", 11};
  auto res = api.exchange(std::move(req));
  if (res.result() != http::status::ok) {
    exit_failure("Runtime API next invocation: status " + std::to_string(res.result_int()) + ": " +
                 res.body());
  }
  Invocation inv;
  inv.request_id = header(res, "Lambda-Runtime-Aws-Request-Id");
  inv.invoked_function_arn = header(res, "Lambda-Runtime-Invoked-Function-Arn");
  inv.trace_id = header(res, "Lambda-Runtime-Trace-Id");
  inv.client_context = header(res, "Lambda-Runtime-Client-Context");
  inv.deadline = core::Context::Clock::now() + kDefaultTimeout;
  std::string deadline = header(res, "Lambda-Runtime-Deadline-Ms");
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(deadline.data(), deadline.data() + deadline.size(), ms);
  if (ec == std::errc() && end == deadline.data() + deadline.size()) {
    inv.deadline = core::Context::Clock::time_point(std::chrono::milliseconds(ms));
  }
  inv.payload = std::move(res.body());
  return inv;
}

void post_answer(RuntimeApi& api, const Invocation& inv, const Answer& answer) {
  std::string base = std::string(kVersion) + "/runtime/invocation/" + inv.request_id;
  http::request<http::string_body> req{http::verb::post, base, 11};
  req.set(http::field::content_type, "application/json");
  if (answer.error) {
    req.target(base + "/error");
    req.set("Lambda-Runtime-Function-Error-Type", answer.error->type);
    req.body() = error_body(*answer.error, /*with_exit_flag=*/false);
  } else {
    req.target(base + "/response");
    req.body() = *answer.result;
  }
  std::string target(req.target());
  auto res = api.exchange(std::move(req));
  if (res.result_int() / 100 != 2) {
    exit_failure("Runtime API " + target + ": status " + std::to_string(res.result_int()) + ": " +
                 res.body());
  }
}

}  // namespace

void run_runtime_api(const Invoker& invoker, const std::string& api_address) {
  RuntimeApi api(api_address);
  for (;;) {
    Invocation inv = next_invocation(api);
    Answer answer = invoker(inv);
    post_answer(api, inv, answer);
    // The service cannot be told to end the process: after a fault it ends itself.
    if (answer.error && answer.error->should_exit) std::_Exit(1);
  }
}

}  // namespace lambda
