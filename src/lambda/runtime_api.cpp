// The Lambda Runtime API road, on the loop: one task takes the next
// invocation, answers it, and takes the next.
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <exception>

#include "core/ascii.h"
#include "core/loop.h"
#include "lambda/transport.h"

namespace lambda {

namespace errors {

// An invocation that the runtime answers without calling the handler, or
// whose answer the service did not take.
class RuntimeApiError final : public core::Error {
 public:
  explicit RuntimeApiError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace errors

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::string_view kVersion = "/2018-06-01";
constexpr auto kDefaultTimeout = std::chrono::seconds(300);
// The largest event the service sends with an invocation.
constexpr std::uint64_t kMaxPayload = 6 * 1024 * 1024;
// The most the header of a reply may take; a reply to a POST carries a short
// status in its body.
constexpr std::uint32_t kMaxHeader = 1024 * 1024;
constexpr std::uint64_t kMaxStatusBody = 64 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;

// A reply of the Runtime API, read with bounds: its status, the fields the
// runtime takes from it, and its body. Other fields are passed over, so that
// no field's size can fail the reading.
class Reply : public http::basic_parser<false> {
 public:
  explicit Reply(std::uint64_t max_body) {
    header_limit(kMaxHeader);
    body_limit(max_body);
  }

  unsigned status = 0;
  std::optional<std::string> request_id, deadline, function_arn, trace_id, client_context;
  std::string body;

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, error_code&) override {
    status = static_cast<unsigned>(code);
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    std::string_view n(name.data(), name.size());
    for (auto [known, into] : {std::pair{"Lambda-Runtime-Aws-Request-Id", &request_id},
                               std::pair{"Lambda-Runtime-Deadline-Ms", &deadline},
                               std::pair{"Lambda-Runtime-Invoked-Function-Arn", &function_arn},
                               std::pair{"Lambda-Runtime-Trace-Id", &trace_id},
                               std::pair{"Lambda-Runtime-Client-Context", &client_context}}) {
      if (core::ascii::iequals(n, known)) {
        if (!*into) into->emplace(value.data(), value.size());  // the first one counts
        return;
      }
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) body.reserve(static_cast<std::size_t>(*length));  // within the body limit
  }
  std::size_t on_body_impl(boost::beast::string_view part, error_code&) override {
    body.append(part.data(), part.size());
    return part.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view part,
                                 error_code& ec) override {
    return on_body_impl(part, ec);
  }
  void on_finish_impl(error_code&) override {}
};

// One kept-alive connection to the Runtime API, used by one task at a time.
class RuntimeApi {
 public:
  explicit RuntimeApi(std::string api) : api_(std::move(api)), socket_(core::loop::io()) {
    auto colon = api_.rfind(':');
    if (colon == std::string::npos)
      exit_failure("AWS_LAMBDA_RUNTIME_API is not host:port: " + api_);
    host_ = api_.substr(0, colon);
    port_ = api_.substr(colon + 1);
    if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') {
      host_ = host_.substr(1, host_.size() - 2);
    }
  }

  // Sends `req` and reads the reply into `reply`. A connection that the
  // service closed while it was kept is made anew first, or, when sending on
  // it fails, once more; a request that went out whole is not sent again
  // unless `idempotent`. Ends with `ctx`. A failure to connect ends the
  // process.
  error_code exchange(const std::shared_ptr<core::Context>& ctx,
                      http::request<http::string_body>& req, Reply& reply, bool idempotent) {
    req.version(11);
    req.set(http::field::host, api_);
    req.keep_alive(true);
    req.prepare_payload();
    core::loop::CancelOnEnd end(ctx, [this] { close(); });
    for (int attempt = 0;; ++attempt) {
      if (socket_.is_open() && !idempotent && closed_by_peer()) close();
      if (!socket_.is_open()) connect();
      error_code ec = write(req);
      bool written = !ec;
      if (!ec) ec = read(reply);
      if (!ec) {
        if (!reply.keep_alive()) close();
        return {};
      }
      close();
      if (end.fired()) return net::error::operation_aborted;
      if (attempt > 0 || reply.got_some() || (written && !idempotent)) return ec;
    }
  }

 private:
  void connect() {
    error_code ec;
    tcp::endpoint endpoint;
    if (auto address = net::ip::make_address(host_, ec); !ec) {
      unsigned short port = 0;
      auto [end, perr] = std::from_chars(port_.data(), port_.data() + port_.size(), port);
      if (perr != std::errc() || end != port_.data() + port_.size()) {
        ec = net::error::invalid_argument;
      }
      endpoint = tcp::endpoint(address, port);
    } else {
      tcp::resolver resolver(core::loop::io());
      auto [rec, results] = core::loop::await<error_code, tcp::resolver::results_type>(
          [&](auto handler) { resolver.async_resolve(host_, port_, std::move(handler)); });
      ec = rec;
      if (!ec && results.empty()) ec = net::error::host_not_found;
      if (!ec) endpoint = *results.begin();
    }
    if (!ec) {
      std::tie(ec) = core::loop::await<error_code>(
          [&](auto handler) { socket_.async_connect(endpoint, std::move(handler)); });
    }
    if (ec) exit_failure("Runtime API " + api_ + ": " + ec.message());
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.non_blocking(true, ec);
    buffer_.clear();
  }

  void close() {
    error_code ec;
    socket_.close(ec);
  }

  // True when the peer has closed the kept connection (or sent what nobody
  // asked for).
  bool closed_by_peer() {
    char byte;
    ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

  error_code write(http::request<http::string_body>& req) {
    http::serializer<true, http::string_body> sr{req};
    error_code ec;
    while (!ec && !sr.is_done()) {
      std::size_t written = 0;
      sr.next(ec, [&](error_code& next_ec, const auto& buffers) {
        written = socket_.write_some(buffers, next_ec);
        if (next_ec == net::error::would_block) {
          std::tie(next_ec, written) = core::loop::await<error_code, std::size_t>(
              [&](auto handler) { socket_.async_write_some(buffers, std::move(handler)); });
        }
      });
      sr.consume(written);
    }
    return ec;
  }

  error_code read(Reply& reply) {
    reply.eager(true);
    for (;;) {
      if (reply.is_done()) return {};
      if (buffer_.size() > 0) {
        error_code ec;
        std::size_t used = reply.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec && ec != http::error::need_more) return ec;
        if (!ec && used > 0) continue;
      }
      auto space = buffer_.prepare(kReadSize);
      error_code ec;
      std::size_t n = socket_.read_some(space, ec);
      if (ec == net::error::would_block) {
        std::tie(ec, n) = core::loop::await<error_code, std::size_t>(
            [&](auto handler) { socket_.async_read_some(space, std::move(handler)); });
      }
      buffer_.commit(n);
      if (ec == net::error::eof) {
        if (!reply.got_some()) return http::error::end_of_stream;
        reply.put_eof(ec);
        if (!ec && reply.is_done()) return {};
        return ec ? ec : http::error::partial_message;
      }
      if (ec) return ec;
    }
  }

  std::string api_, host_, port_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// The next invocation; `refused` when it is answered without the handler.
struct Next {
  Invocation invocation;
  std::optional<InvocationError> refused;
};

Next next_invocation(RuntimeApi& api) {
  const std::string target = std::string(kVersion) + "/runtime/invocation/next";
  http::request<http::string_body> req{http::verb::get, target, 11};
  Reply res(kMaxPayload);
  error_code ec = api.exchange(core::Context::background(), req, res, /*idempotent=*/true);
  Next next;
  Invocation& inv = next.invocation;
  if (ec == http::error::body_limit && res.is_header_done() && res.status == 200 &&
      res.request_id && !res.request_id->empty()) {
    // The invocation is known, its event was not read: it is answered so.
    next.refused = error_from(core::make_error<errors::RuntimeApiError>(
        "Request must be smaller than " + std::to_string(kMaxPayload) +
        " bytes for the InvokeFunction operation"));
  } else if (ec) {
    exit_failure("Runtime API " + target + ": " + ec.message());
  } else if (res.status != 200) {
    exit_failure("Runtime API next invocation: status " + std::to_string(res.status) + ": " +
                 res.body);
  }
  inv.request_id = res.request_id.value_or("");
  inv.invoked_function_arn = res.function_arn.value_or("");
  inv.trace_id = res.trace_id.value_or("");
  inv.client_context = res.client_context.value_or("");
  inv.deadline = core::Context::Clock::now() + kDefaultTimeout;
  if (res.deadline) {
    if (auto deadline = deadline_from_millis(*res.deadline)) inv.deadline = *deadline;
  }
  if (!next.refused) inv.payload = std::move(res.body);
  return next;
}

// Posts `answer`; the reply's status and body, or the end of the process when
// the exchange fails.
std::pair<unsigned, std::string> post(RuntimeApi& api, const std::string& target,
                                      http::request<http::string_body> req) {
  Reply res(kMaxStatusBody);
  error_code ec = api.exchange(core::Context::background(), req, res, /*idempotent=*/false);
  if (ec) exit_failure("Runtime API " + target + ": " + ec.message());
  return {res.status, std::move(res.body)};
}

http::request<http::string_body> error_request(const std::string& target,
                                               const InvocationError& error) {
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::content_type, "application/json");
  req.set("Lambda-Runtime-Function-Error-Type", error.type);
  req.body() = error_body(error, /*with_exit_flag=*/false);
  return req;
}

void post_answer(RuntimeApi& api, const Invocation& inv, Answer answer) {
  const std::string base =
      std::string(kVersion) + "/runtime/invocation/" + percent_encoded(inv.request_id);
  std::string target;
  std::pair<unsigned, std::string> res;
  if (answer.error) {
    target = base + "/error";
    res = post(api, target, error_request(target, *answer.error));
  } else {
    target = base + "/response";
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::content_type, "application/json");
    const std::size_t size = answer.result->size();
    req.body() = std::move(*answer.result);
    res = post(api, target, std::move(req));
    if (res.first == 413) {
      // The service does not take a result this large: the invocation fails.
      auto refused = error_from(core::make_error<errors::RuntimeApiError>(
          "Runtime API refused the response of " + std::to_string(size) +
          " bytes: status 413: " + res.second));
      target = base + "/error";
      res = post(api, target, error_request(target, refused));
    }
  }
  if (res.first / 100 != 2) {
    exit_failure("Runtime API " + target + ": status " + std::to_string(res.first) + ": " +
                 res.second);
  }
}

void serve_runtime_api(RuntimeApi& api, const Invoker& invoker) {
  try {
    for (;;) {
      Next next = next_invocation(api);
      Answer answer =
          next.refused ? Answer{std::nullopt, std::move(next.refused)} : invoker(next.invocation);
      const bool fault = answer.error && answer.error->should_exit;
      post_answer(api, next.invocation, std::move(answer));
      // The service cannot be told to end the process: after a fault it ends itself.
      if (fault) std::_Exit(1);
    }
  } catch (const std::exception& e) {
    exit_failure(std::string("Runtime API: ") + e.what());
  } catch (...) {
    exit_failure("Runtime API: unknown fault");
  }
}

}  // namespace

void run_runtime_api(const Invoker& invoker, const std::string& api_address) {
  auto* api = new RuntimeApi(api_address);  // lives for the life of the process
  core::loop::spawn([api, &invoker] { serve_runtime_api(*api, invoker); });
  core::loop::run();
}

}  // namespace lambda
