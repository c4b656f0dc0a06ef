#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <system_error>
#include <thread>

#include "json/writer.h"
#include "lambda/base64.h"
#include "lambda/transport.h"
#include "log/log.h"

namespace lambda {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The largest payload that a synchronous invocation may carry.
constexpr std::uint64_t kMaxPayload = 6 * 1024 * 1024;
constexpr std::uint32_t kMaxHeader = 64 * 1024;
constexpr auto kDefaultTimeout = std::chrono::seconds(300);

// A request the listener does not take, as the Lambda Invoke API reports it.
struct ServiceError {
  std::string Type = "User";
  std::string message;
  static constexpr std::string_view type_name = "ServiceError";
  static constexpr auto fields = std::tuple{json::field("Type", &ServiceError::Type),
                                            json::field("message", &ServiceError::message)};
};

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }
boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

Response service_error(http::status status, std::string_view code, std::string message) {
  Response res{status, 11};
  res.set("X-Amzn-ErrorType", bsv(code));
  res.set(http::field::content_type, "application/json");
  res.body() = json::write(ServiceError{"User", std::move(message)}).value_or("");
  return res;
}

// "/2015-03-31/functions/{name}/invocations", with or without a query.
bool is_invoke_path(std::string_view target) {
  target = target.substr(0, target.find('?'));
  constexpr std::string_view prefix = "/2015-03-31/functions/";
  constexpr std::string_view suffix = "/invocations";
  if (!target.starts_with(prefix) || !target.ends_with(suffix)) return false;
  std::string_view name = target.substr(prefix.size());
  if (name.size() <= suffix.size()) return false;
  name.remove_suffix(suffix.size());
  return name.find('/') == std::string_view::npos;
}

std::optional<core::Context::Clock::time_point> parse_deadline(std::string_view text) {
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms < 0) return std::nullopt;
  return core::Context::Clock::time_point(std::chrono::milliseconds(ms));
}

Response answer(const Invoker& invoker, Request& req) {
  if (!is_invoke_path(sv(req.target()))) {
    return service_error(http::status::not_found, "UnknownOperationException", "Unknown operation");
  }
  if (req.method() != http::verb::post) {
    return service_error(http::status::method_not_allowed, "UnknownOperationException",
                         "Unknown operation");
  }
  Invocation inv;
  inv.deadline = core::Context::Clock::now() + kDefaultTimeout;
  if (auto it = req.find("Lambda-Runtime-Deadline-Ms"); it != req.end()) {
    auto deadline = parse_deadline(sv(it->value()));
    if (!deadline) {
      return service_error(http::status::bad_request, "InvalidRequestContentException",
                           "Lambda-Runtime-Deadline-Ms must be a number of milliseconds");
    }
    inv.deadline = *deadline;
  }
  if (auto it = req.find("X-Amz-Client-Context"); it != req.end() && !it->value().empty()) {
    auto decoded = base64_decode(sv(it->value()));
    if (!decoded) {
      return service_error(http::status::bad_request, "InvalidRequestContentException",
                           "Client context must be a valid Base64-encoded JSON object.");
    }
    inv.client_context = std::move(*decoded);
  }
  if (auto it = req.find("Lambda-Runtime-Aws-Request-Id");
      it != req.end() && !it->value().empty()) {
    inv.request_id = sv(it->value());
  } else {
    inv.request_id = new_request_id();
  }
  if (auto it = req.find("X-Amzn-Trace-Id"); it != req.end()) inv.trace_id = sv(it->value());
  inv.payload = std::move(req.body());

  Answer result = invoker(inv);
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.set("X-Amzn-RequestId", inv.request_id);
  if (result.error) {
    res.set("X-Amz-Function-Error", "Unhandled");
    res.body() = error_body(*result.error, /*with_exit_flag=*/true);
  } else {
    res.body() = std::move(*result.result);
  }
  return res;
}

// Answers 413 to a payload over the limit, then reads and drops what the
// client still sends (up to a bound), so that closing does not reset the
// connection before the client has read the answer.
void refuse_too_large(tcp::socket& socket) {
  boost::system::error_code ec;
  Response res = service_error(http::status::payload_too_large, "RequestTooLargeException",
                               "Request must be smaller than " + std::to_string(kMaxPayload) +
                                   " bytes for the InvokeFunction operation");
  res.keep_alive(false);
  res.prepare_payload();
  http::write(socket, res, ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 64 * 1024> sink;
  for (std::uint64_t dropped = 0; !ec && dropped < 8 * kMaxPayload;) {
    dropped += socket.read_some(net::buffer(sink), ec);
  }
}

void serve_connection(tcp::socket socket, const Invoker& invoker) {
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(kMaxPayload);
    http::read_header(socket, buffer, parser, ec);
    if (!ec && boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      // curl and others wait for this before they send a larger body.
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      http::write(socket, go_on, ec);
    }
    if (!ec) http::read(socket, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      refuse_too_large(socket);
      return;
    }
    if (ec) break;  // the peer closed, or sent what is not HTTP
    Request req = parser.release();
    bool keep_alive = req.keep_alive();
    Response res = answer(invoker, req);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !keep_alive) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

void run_listener(const Invoker& invoker, const std::string& port_text) {
  const std::string address = "127.0.0.1:" + port_text;
  unsigned short port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || end != port_text.data() + port_text.size()) {
    exit_failure("listen tcp: address " + address + ": invalid port");
  }
  net::io_context io;
  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) exit_failure("listen tcp " + address + ": " + ec.message());
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) {
      logger::print("accept tcp " + address + ": " + ec.message());
      exit_failure("accept should not have returned");
    }
    socket.set_option(tcp::no_delay(true), ec);
    try {
      std::thread(serve_connection, std::move(socket), std::cref(invoker)).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the connection is closed unanswered and the
      // client may try again.
    }
  }
}

}  // namespace lambda
