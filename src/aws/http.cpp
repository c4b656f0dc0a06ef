#include "aws/http.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <tuple>
#include <unordered_map>

namespace aws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string lowered(std::string text) {
  for (char& c : text) c = lower(c);
  return text;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Where the system keeps its trusted roots: Amazon Linux, then Debian.
constexpr std::array<const char*, 3> kSystemBundles = {
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/certs/ca-certificates.crt",
};

// One connection and the I/O context that drives it. Only one send uses a
// connection at a time; the calling thread runs its I/O context.
struct Connection {
  asio::io_context ioc{1};
  asio::system_timer timer{ioc};
  std::optional<tcp::socket> plain;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buffer;
  std::string remote;  // "host:port" of the peer, for error texts
  bool expired = false;
  bool non_blocking = false;  // set on the socket for the plain exchange
  // The connected socket, for a cancellation from another thread to shut down.
  std::atomic<int> connected_fd{-1};

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
  void close() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }
  // False when the peer has closed an idle connection or sent something
  // unasked for. Checked only after a pause: a connection the peer closes
  // in between is met by the send, which then starts over on a new one.
  bool idle_and_open() {
    if (!socket().is_open()) return false;
    if (std::chrono::steady_clock::now() - idle_since < std::chrono::seconds(1)) return true;
    char byte;
    ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  std::chrono::steady_clock::time_point idle_since;
};

using Step = HttpError::Step;
using Done = std::function<void(error_code, Step)>;

// Runs the operations that `start` begins until they finish; the deadline, if
// any, closes the connection so that they finish at once.
template <class Start>
std::pair<error_code, Step> run(Connection& c,
                                std::optional<core::Context::Clock::time_point> deadline,
                                Start&& start) {
  error_code result;
  Step step = Step::Read;
  c.expired = false;
  start([&](error_code ec, Step at) {
    result = ec;
    step = at;
    c.timer.cancel();
  });
  if (deadline) {
    c.timer.expires_at(*deadline);
    c.timer.async_wait([&c](error_code ec) {
      if (!ec) {
        c.expired = true;
        c.close();
      }
    });
  }
  c.ioc.restart();
  c.ioc.run();
  return {result, step};
}

std::string method_name(std::string_view method) {
  std::string name(method);
  for (std::size_t i = 1; i < name.size(); ++i) name[i] = lower(name[i]);
  return name;
}

// The request as it goes on the wire: Host and Content-Length are added
// unless given (a given Content-Length is replaced by the body's length).
std::string serialize(const HttpRequest& request) {
  std::string wire;
  wire.reserve(512 + request.body.size());
  wire += request.method;
  wire += ' ';
  wire += request.url.path;
  wire += " HTTP/1.1\r\n";
  bool host_given = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "content-length")) continue;
    if (iequals(name, "host")) host_given = true;
    wire += name;
    wire += ": ";
    wire += value;
    wire += "\r\n";
  }
  if (!host_given) wire += "Host: " + request.url.authority() + "\r\n";
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    wire += "Content-Length: ";
    wire += std::to_string(request.body.size());
    wire += "\r\n";
  }
  wire += "\r\n";
  wire += request.body;
  return wire;
}

// Waits until the socket is ready for `events` (or has failed or been shut
// down), or the deadline passes (then `c.expired` is set).
error_code wait_ready(Connection& c, std::optional<core::Context::Clock::time_point> deadline,
                      short events) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = *deadline - core::Context::Clock::now();
      if (left <= decltype(left)::zero()) {
        c.expired = true;
        return asio::error::timed_out;
      }
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
    }
    pollfd p{c.socket().native_handle(), events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, boost::system::system_category()};
    if (n > 0) return {};
  }
}

// Sends the request and reads the reply over plain TCP, with the socket in
// non-blocking mode and poll(2) for the waits, which end at the deadline or
// when a cancellation shuts the socket down. Most exchanges take one send, one
// poll and one receive.
std::pair<error_code, Step> exchange_plain(Connection& c,
                                           std::optional<core::Context::Clock::time_point> deadline,
                                           const std::string& wire,
                                           http::response_parser<http::string_body>& parser) {
  tcp::socket& s = *c.plain;
  error_code ec;
  if (!c.non_blocking) {
    s.non_blocking(true, ec);
    if (ec) return {ec, Step::Write};
    c.non_blocking = true;
  }
  for (std::size_t sent = 0; sent < wire.size();) {
    sent += s.send(asio::buffer(wire.data() + sent, wire.size() - sent), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (auto e = wait_ready(c, deadline, POLLOUT)) return {e, Step::Write};
    } else if (ec) {
      return {ec, Step::Write};
    }
  }
  for (;;) {
    if (auto e = wait_ready(c, deadline, POLLIN)) return {e, Step::Read};
    for (;;) {
      http::read_some(s, c.buffer, parser, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) return {ec, Step::Read};
      if (parser.is_done()) return {{}, Step::Read};
    }
  }
}

void build_request(http::request<http::string_body>& req, const HttpRequest& request) {
  const Url& url = request.url;
  req.method_string(request.method);
  req.target(url.path);
  req.version(11);
  bool host_given = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "content-length")) continue;
    if (iequals(name, "host")) host_given = true;
    req.insert(name, value);
  }
  if (!host_given) req.set(http::field::host, url.authority());
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    req.content_length(request.body.size());
  }
  req.body() = request.body;
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view text) {
  Url url;
  auto sep = text.find("://");
  if (sep == std::string_view::npos)
    return std::unexpected("missing scheme in " + std::string(text));
  url.scheme = lowered(std::string(text.substr(0, sep)));
  if (url.scheme != "http" && url.scheme != "https") {
    return std::unexpected("unsupported scheme " + url.scheme);
  }
  std::string_view rest = text.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected("user information is not supported in " + std::string(text));
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected("bad IPv6 host in " + std::string(text));
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("bad port in " + std::string(text));
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return std::unexpected("missing host in " + std::string(text));
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return std::unexpected("bad port in " + std::string(text));
    }
    url.port = std::to_string(value);
    url.default_port = url.port == (url.scheme == "https" ? "443" : "80");
  } else {
    url.port = url.scheme == "https" ? "443" : "80";
  }
  url.path = path.empty() ? "/" : std::string(path);
  if (url.path.front() == '?') url.path.insert(0, "/");
  return url;
}

std::string Url::authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!default_port) out += ":" + port;
  return out;
}

std::string Url::text() const { return scheme + "://" + authority() + path; }

std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

struct HttpClient::Impl {
  HttpOptions options;
  std::once_flag tls_once;
  std::optional<asio::ssl::context> tls_context;
  std::mutex mu;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
  std::atomic<std::uint64_t> opened{0};

  asio::ssl::context& tls() {
    std::call_once(tls_once, [this] {
      tls_context.emplace(asio::ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(tls_context->native_handle(), TLS1_2_VERSION);
      tls_context->set_verify_mode(asio::ssl::verify_peer);
      error_code ec;
      if (!options.ca_bundle_pem.empty()) {
        tls_context->add_certificate_authority(asio::buffer(options.ca_bundle_pem), ec);
        return;
      }
      for (const char* path : kSystemBundles) {
        if (std::ifstream(path).good()) {
          tls_context->load_verify_file(path, ec);
          if (!ec) return;
        }
      }
      tls_context->set_default_verify_paths(ec);
    });
    return *tls_context;
  }

  std::unique_ptr<Connection> take_idle(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      auto c = std::move(list.back());
      list.pop_back();
      if (c->idle_and_open()) return c;
    }
    return nullptr;
  }

  void put_idle(const std::string& key, std::unique_ptr<Connection> c) {
    std::lock_guard lock(mu);
    auto& list = idle[key];
    c->idle_since = std::chrono::steady_clock::now();
    if (list.size() < options.max_idle_per_host) list.push_back(std::move(c));
  }
};

namespace {

std::string error_text(const error_code& ec) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  return lowered(ec.message());
}

bool is_network(const error_code& ec) { return ec.category() == boost::system::system_category(); }

bool is_temporary(const error_code& ec) {
  return ec == asio::error::timed_out || ec == asio::error::try_again ||
         ec == asio::error::would_block;
}

}  // namespace

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

HttpClient::~HttpClient() = default;

std::uint64_t HttpClient::connections_opened() const { return impl_->opened.load(); }

std::expected<HttpResponse, std::shared_ptr<const HttpError>> HttpClient::send(
    const std::shared_ptr<core::Context>& ctx, const HttpRequest& request) {
  const Url& url = request.url;
  auto canceled = [&] {
    return std::make_shared<const HttpError>(Step::Canceled, ctx->err(), false, false);
  };
  if (ctx->done()) return std::unexpected(canceled());

  const std::string key = url.scheme + "://" + url.host + ":" + url.port;
  const bool secure = url.scheme == "https";
  const auto deadline = ctx->deadline();

  http::request<http::string_body> req;
  std::string wire;
  if (!secure) {
    wire = serialize(request);
  } else {
    build_request(req, request);
  }

  // A reused connection that the peer closed before answering is replaced by
  // a new one once: the request never reached the peer.
  for (int round = 0;; ++round) {
    std::unique_ptr<Connection> c = round == 0 ? impl_->take_idle(key) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      c = std::make_unique<Connection>();
      if (secure) {
        c->tls.emplace(c->ioc, impl_->tls());
      } else {
        c->plain.emplace(c->ioc);
      }
      c->remote = url.host + ":" + url.port;
      if (url.host.find(':') != std::string::npos) c->remote = "[" + url.host + "]:" + url.port;
    }

    std::atomic<bool> cancel_seen{false};
    Connection* conn = c.get();
    auto subscription = ctx->on_cancel([conn, &cancel_seen] {
      cancel_seen = true;
      // Ends a poll under way at once; the closing itself happens on the
      // connection's own I/O context.
      if (int fd = conn->connected_fd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
      asio::post(conn->ioc, [conn] { conn->close(); });
    });

    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    tcp::resolver resolver(c->ioc);

    error_code ec;
    Step step = Step::Read;
    if (!reused) {
      std::tie(ec, step) = run(*c, deadline, [&](Done done) {
        auto handshake = [&, done] {
          if (!conn->tls) return done({}, Step::Dial);
          SSL* ssl = conn->tls->native_handle();
          if (is_ip_literal(url.host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
          } else {
            SSL_set_tlsext_host_name(ssl, url.host.c_str());
            SSL_set1_host(ssl, url.host.c_str());
          }
          conn->tls->set_verify_mode(asio::ssl::verify_peer);
          conn->tls->async_handshake(asio::ssl::stream_base::client,
                                     [done](error_code e) { done(e, e ? Step::Tls : Step::Dial); });
        };
        auto connect = [&, done, handshake](const tcp::resolver::results_type& endpoints) {
          asio::async_connect(conn->socket(), endpoints,
                              [done, handshake](error_code e, const tcp::endpoint&) {
                                if (e) return done(e, Step::Dial);
                                handshake();
                              });
        };
        error_code parse_ec;
        auto address = asio::ip::make_address(url.host, parse_ec);
        if (!parse_ec) {
          auto port = static_cast<std::uint16_t>(std::stoi(url.port));
          connect(tcp::resolver::results_type::create(tcp::endpoint(address, port), url.host,
                                                      url.port));
          return;
        }
        resolver.async_resolve(url.host, url.port,
                               [done, connect](error_code e, tcp::resolver::results_type r) {
                                 if (e) return done(e, Step::Dial);
                                 connect(r);
                               });
      });
      impl_->opened.fetch_add(1);
    }
    if (!ec && !reused) {
      // Requests go out in one write and are answered before the next one:
      // small segments must not wait for acknowledgements.
      error_code ignored;
      c->socket().set_option(tcp::no_delay(true), ignored);
    }
    if (!ec) {
      c->connected_fd = c->socket().native_handle();
      if (cancel_seen) ec = asio::error::operation_aborted;
    }
    if (!ec) {
      if (c->tls) {
        std::tie(ec, step) = run(*c, deadline, [&](Done done) {
          http::async_write(*conn->tls, req, [&, done](error_code e, std::size_t) {
            if (e) return done(e, Step::Write);
            http::async_read(*conn->tls, conn->buffer, parser,
                             [done](error_code e2, std::size_t) { done(e2, Step::Read); });
          });
        });
      } else {
        std::tie(ec, step) = exchange_plain(*c, deadline, wire, parser);
      }
    }
    subscription = {};

    if (ec) {
      c->close();
      if (cancel_seen || c->expired || ctx->done()) return std::unexpected(canceled());
      // Only a failed write or a clean close before any reply byte: a reset
      // after the request went out may mean the peer took it.
      const bool closed_unanswered = step == Step::Read && !parser.got_some() &&
                                     (ec == asio::error::eof || ec == http::error::end_of_stream);
      if (reused && round == 0 && (step == Step::Write || closed_unanswered)) continue;
      std::string text = method_name(request.method) + " \"" + url.text() + "\": ";
      switch (step) {
        case Step::Dial:
          text += "dial tcp " + c->remote + ": " +
                  (is_network(ec) ? "connect: " : "lookup " + url.host + ": ") + error_text(ec);
          break;
        case Step::Tls:
          text += "tls: " + error_text(ec);
          break;
        case Step::Write:
          text += is_network(ec) ? "write tcp " + c->remote + ": write: " + error_text(ec)
                                 : error_text(ec);
          break;
        case Step::Read:
        case Step::Canceled:
          text += is_network(ec) ? "read tcp " + c->remote + ": read: " + error_text(ec)
                                 : error_text(ec);
          break;
      }
      const bool network = is_network(ec) && step != Step::Tls;
      return std::unexpected(
          std::make_shared<const HttpError>(step, std::move(text), network, is_temporary(ec)));
    }

    auto& message = parser.get();
    HttpResponse response;
    response.status = static_cast<int>(message.result_int());
    response.headers.reserve(std::distance(message.begin(), message.end()));
    for (const auto& field : message) {
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const bool keep = message.keep_alive() && c->buffer.size() == 0 && !cancel_seen;
    response.body = std::move(message.body());
    if (keep) {
      impl_->put_idle(key, std::move(c));
    } else {
      c->close();
    }
    return response;
  }
}

}  // namespace aws
