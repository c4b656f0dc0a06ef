// The loopback listener in the shape of the Lambda Invoke API, on the loop.
//
// A connection holds its socket and nothing else while it waits for a request:
// a wait for the socket to become readable starts a task that reads the
// request, answers it on the same task and then waits again. Every use of a
// connection's socket happens under the connection's lock, so that the
// listener may close a connection from any thread: one that has waited too
// long, or one that is idle when descriptors run short.
#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "core/loop.h"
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
using error_code = boost::system::error_code;
using Steady = std::chrono::steady_clock;

// The largest payload that a synchronous invocation may carry.
constexpr std::uint64_t kMaxPayload = 6 * 1024 * 1024;
constexpr std::uint32_t kMaxHeader = 64 * 1024;
constexpr auto kDefaultTimeout = std::chrono::seconds(300);
// What one read takes: enough for most requests at first, more for a body.
constexpr std::size_t kFirstReadSize = 8 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;
// A connection waiting for a request, reading one or writing an answer is
// closed after this long. A minute outlasts the pauses of a client that
// invokes again and again over a kept connection, and gives back within a
// minute the descriptor of one that went away without closing.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// When descriptors run short, connections that have waited at least this
// long for a request are closed to make room; one that has only just been
// accepted, or answered, may be about to bring the next invocation.
constexpr auto kIdleBeforeMakingRoom = std::chrono::seconds(1);
// The waits after a temporary failure to accept.
constexpr auto kFirstBackOff = std::chrono::milliseconds(5);
constexpr auto kLastBackOff = std::chrono::seconds(1);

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
    auto deadline = deadline_from_millis(sv(it->value()));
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

// ---- connections -------------------------------------------------------------

// What a connection is doing; it may be closed from outside in every stage
// but Invoking.
enum class Stage { Idle, Reading, Invoking, Writing };

class Registry;

struct Connection {
  Connection(tcp::socket s, Registry& r);
  ~Connection();

  // Closes the socket when the connection has been idle (or, with
  // `or_busier`, reading a request or writing an answer) since before
  // `before`. True when it did.
  bool close_if(bool or_busier, Steady::time_point before);

  // Enters `next`; false when the connection has been closed.
  bool enter(Stage next) {
    std::lock_guard lock(mu);
    if (closed) return false;
    stage = next;
    since = Steady::now().time_since_epoch().count();
    return true;
  }

  tcp::socket socket;
  Registry& registry;
  boost::beast::flat_buffer buffer;  // read and not yet parsed
  std::mutex mu;                     // held whenever `socket` is used
  bool closed = false;               // guarded by mu
  std::atomic<Stage> stage{Stage::Idle};
  std::atomic<Steady::rep> since{Steady::now().time_since_epoch().count()};
  std::list<Connection*>::iterator entry;
};

// Every open inbound connection, for closing those that wait too long, and
// idle ones first when descriptors run short.
class Registry {
 public:
  explicit Registry(Steady::duration idle_timeout) : idle_timeout_(idle_timeout) {}

  void add(Connection* c) {
    std::lock_guard lock(mu_);
    c->entry = all_.insert(all_.end(), c);
  }
  void remove(Connection* c) {
    std::lock_guard lock(mu_);
    all_.erase(c->entry);
  }

  // Closes the connections that have waited for a request, or read or written
  // one, for longer than the idle timeout.
  void close_stale() {
    const auto before = Steady::now() - idle_timeout_;
    std::lock_guard lock(mu_);
    for (Connection* c : all_) c->close_if(/*or_busier=*/true, before);
  }

  // Closes the idle connections that have waited longest, for a while at
  // least: a quarter of them, at least a few.
  void close_idle_for_room() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<Steady::rep, Connection*>> idle;
    for (Connection* c : all_) {
      if (c->stage == Stage::Idle) idle.emplace_back(c->since.load(), c);
    }
    std::sort(idle.begin(), idle.end());
    std::size_t wanted = std::max<std::size_t>(8, idle.size() / 4);
    const auto before = Steady::now() - kIdleBeforeMakingRoom;
    for (auto& [since, c] : idle) {
      if (wanted == 0) break;
      if (c->close_if(/*or_busier=*/false, before)) --wanted;
    }
  }

  Steady::duration idle_timeout() const { return idle_timeout_; }

 private:
  const Steady::duration idle_timeout_;
  std::mutex mu_;
  std::list<Connection*> all_;
};

Connection::Connection(tcp::socket s, Registry& r) : socket(std::move(s)), registry(r) {
  registry.add(this);
}

Connection::~Connection() { registry.remove(this); }

bool Connection::close_if(bool or_busier, Steady::time_point before) {
  std::lock_guard lock(mu);
  if (closed) return false;
  const Stage now = stage;
  if (now == Stage::Invoking || (now != Stage::Idle && !or_busier)) return false;
  if (since.load() > before.time_since_epoch().count()) return false;
  closed = true;
  error_code ignored;
  socket.close(ignored);  // gives the descriptor back at once; a pending wait ends
  return true;
}

// Waits on the loop for the one socket operation that `start(handler)` begins;
// operation_aborted, without starting it, once the connection has been closed.
template <class Start>
std::pair<error_code, std::size_t> await_socket(Connection& c, Start&& start) {
  auto [ec, n] = core::loop::await<error_code, std::size_t>([&](auto handler) {
    std::lock_guard lock(c.mu);
    if (c.closed) {
      net::post(c.socket.get_executor(), [handler = std::move(handler)]() mutable {
        handler(net::error::operation_aborted, std::size_t{0});
      });
      return;
    }
    start(std::move(handler));
  });
  return {ec, n};
}

// Reads what the socket has into `c.buffer`, waiting for it when there is
// nothing yet. An error once the connection has been closed.
error_code read_some(Connection& c) {
  auto space = c.buffer.prepare(c.buffer.size() < kFirstReadSize ? kFirstReadSize : kReadSize);
  {
    std::lock_guard lock(c.mu);
    if (c.closed) return net::error::operation_aborted;
    error_code ec;
    std::size_t n = c.socket.read_some(space, ec);
    if (ec != net::error::would_block) {
      c.buffer.commit(n);
      return ec;
    }
  }
  auto [ec, n] =
      await_socket(c, [&](auto handler) { c.socket.async_read_some(space, std::move(handler)); });
  c.buffer.commit(n);
  return ec;
}

// Writes the buffers whole; an error once the connection has been closed.
template <class Buffers>
std::pair<error_code, std::size_t> write_some(Connection& c, const Buffers& buffers) {
  {
    std::lock_guard lock(c.mu);
    if (c.closed) return {net::error::operation_aborted, 0};
    error_code ec;
    std::size_t n = c.socket.write_some(buffers, ec);
    if (ec != net::error::would_block) return {ec, n};
  }
  return await_socket(
      c, [&](auto handler) { c.socket.async_write_some(buffers, std::move(handler)); });
}

template <class Message>
error_code write_message(Connection& c, Message& message) {
  http::serializer<Message::header_type::is_request::value, typename Message::body_type> sr{
      message};
  error_code ec;
  while (!ec && !sr.is_done()) {
    std::size_t written = 0;
    sr.next(ec, [&](error_code& next_ec, const auto& buffers) {
      std::tie(next_ec, written) = write_some(c, buffers);
    });
    sr.consume(written);
  }
  return ec;
}

// Parses what `c.buffer` holds and reads more until `parser` has the header
// (`whole` false) or the whole message.
error_code read_request(Connection& c, http::request_parser<http::string_body>& parser,
                        bool whole) {
  parser.eager(whole);
  for (;;) {
    if (whole ? parser.is_done() : parser.is_header_done()) return {};
    if (c.buffer.size() > 0) {
      error_code ec;
      std::size_t used = parser.put(c.buffer.data(), ec);
      c.buffer.consume(used);
      if (ec && ec != http::error::need_more) return ec;
      if (!ec && used > 0) continue;
    }
    error_code ec = read_some(c);
    if (ec == net::error::eof) {
      if (!parser.got_some()) return http::error::end_of_stream;
      parser.put_eof(ec);
      if (!ec && parser.is_done()) return {};
      return ec ? ec : http::error::partial_message;
    }
    if (ec) return ec;
  }
}

// Answers 413 to a payload over the limit, then reads and drops what the
// client still sends (up to a bound), so that closing does not reset the
// connection before the client has read the answer.
void refuse_too_large(Connection& c) {
  Response res = service_error(http::status::payload_too_large, "RequestTooLargeException",
                               "Request must be smaller than " + std::to_string(kMaxPayload) +
                                   " bytes for the InvokeFunction operation");
  res.keep_alive(false);
  res.prepare_payload();
  if (!c.enter(Stage::Writing) || write_message(c, res)) return;
  {
    std::lock_guard lock(c.mu);
    error_code ignored;
    if (!c.closed) c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  for (std::uint64_t dropped = 0; dropped < 8 * kMaxPayload;) {
    c.buffer.clear();
    if (read_some(c)) break;
    dropped += c.buffer.size();
  }
}

void serve_connection(const std::shared_ptr<Connection>& conn, const Invoker& invoker);

// Waits, holding no task, until the connection has something to read (or has
// been closed), then serves it on a task of its own.
void wait_for_request(const std::shared_ptr<Connection>& conn, const Invoker& invoker) {
  std::lock_guard lock(conn->mu);
  if (conn->closed) return;
  conn->stage = Stage::Idle;
  conn->since = Steady::now().time_since_epoch().count();
  conn->buffer = {};  // an idle connection keeps no memory for reading
  conn->socket.async_wait(tcp::socket::wait_read, [conn, &invoker](const error_code& ec) {
    if (ec) return;  // closed
    try {
      core::loop::spawn([conn, &invoker] {
        try {
          serve_connection(conn, invoker);
        } catch (const std::exception& e) {
          // A fault of the listener's own (no memory, say) ends this
          // connection, unanswered, and not the process.
          logger::print(std::string("listener: connection closed: ") + e.what());
        }
      });
    } catch (const std::bad_alloc&) {
      // No task to be had: the connection is closed unanswered.
    }
  });
}

// Serves requests on the connection, one after another, until it waits for
// the next one or ends.
__attribute__((noinline)) void serve_connection(const std::shared_ptr<Connection>& conn,
                                                const Invoker& invoker) {
  Connection& c = *conn;
  for (;;) {
    if (!c.enter(Stage::Reading)) return;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(kMaxPayload);
    error_code ec = read_request(c, parser, /*whole=*/false);
    if (!ec && boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      // curl and others wait for this before they send a larger body.
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      ec = write_message(c, go_on);
    }
    if (!ec) ec = read_request(c, parser, /*whole=*/true);
    if (ec == http::error::body_limit) {
      refuse_too_large(c);
      return;
    }
    if (ec) break;  // the peer closed, or sent what is not HTTP
    Request req = parser.release();
    bool keep_alive = req.keep_alive();
    if (!c.enter(Stage::Invoking)) return;
    Response res = answer(invoker, req);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    if (!c.enter(Stage::Writing) || write_message(c, res) || !keep_alive) break;
    if (c.buffer.size() == 0) {
      wait_for_request(conn, invoker);
      return;
    }
  }
  std::lock_guard lock(c.mu);
  error_code ignored;
  if (!c.closed) c.socket.shutdown(tcp::socket::shutdown_send, ignored);
}

bool is_temporary(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

std::string millis_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; }

// Accepts connections for the life of the process. A temporary failure (no
// descriptor, no memory) is waited out while work under way finishes, idle
// connections closed first; any other failure ends the process. A shortage is
// logged once when it begins; it has ended once accepting has gone on for as
// long as the longest wait without failing again.
[[noreturn]] void accept_connections(tcp::acceptor& acceptor, const std::string& address,
                                     const Invoker& invoker, Registry& registry) {
  auto back_off = std::chrono::milliseconds(kFirstBackOff);
  bool shortage = false;
  bool accepting = false;  // in a shortage, accepts have succeeded again
  Steady::time_point accepting_since;
  for (;;) {
    tcp::socket socket(core::loop::io());
    auto [ec] = core::loop::await<error_code>(
        [&](auto handler) { acceptor.async_accept(socket, std::move(handler)); });
    if (!ec) {
      back_off = kFirstBackOff;
      if (shortage && !accepting) {
        accepting = true;
        accepting_since = Steady::now();
      }
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      socket.non_blocking(true, ignored);
      wait_for_request(std::make_shared<Connection>(std::move(socket), registry), invoker);
      continue;
    }
    if (!is_temporary(ec)) {
      logger::print("accept tcp " + address + ": " + ec.message());
      exit_failure("accept should not have returned");
    }
    if (!shortage || (accepting && Steady::now() - accepting_since >= kLastBackOff)) {
      logger::print("accept tcp " + address + ": " + ec.message() + "; retrying in " +
                    millis_text(back_off));
      shortage = true;
    }
    accepting = false;
    if (ec.value() == EMFILE || ec.value() == ENFILE) registry.close_idle_for_room();
    core::loop::sleep_for(core::Context::background(), back_off);
    back_off = std::min<std::chrono::milliseconds>(back_off * 2, kLastBackOff);
  }
}

}  // namespace

namespace detail {

void run_listener(const Invoker& invoker, const std::string& port_text,
                  std::chrono::milliseconds idle_timeout) {
  const std::string address = "127.0.0.1:" + port_text;
  unsigned short port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || end != port_text.data() + port_text.size()) {
    exit_failure("listen tcp: address " + address + ": invalid port");
  }
  // Both live for the life of the process.
  auto* acceptor = new tcp::acceptor(core::loop::io());
  auto* registry = new Registry(idle_timeout);
  tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
  error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) exit_failure("listen tcp " + address + ": " + ec.message());
  core::loop::spawn([acceptor, address, &invoker, registry] {
    accept_connections(*acceptor, address, invoker, *registry);
  });
  core::loop::spawn([registry] {
    const auto every = std::max<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(registry->idle_timeout()) / 12,
        std::chrono::milliseconds(1));
    for (;;) {
      core::loop::sleep_for(core::Context::background(), every);
      registry->close_stale();
    }
  });
  core::loop::run();
}

}  // namespace detail

void run_listener(const Invoker& invoker, const std::string& port) {
  detail::run_listener(invoker, port,
                       std::chrono::duration_cast<std::chrono::milliseconds>(kIdleTimeout));
}

}  // namespace lambda
