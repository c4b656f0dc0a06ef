#include "aws/dial.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ssl.hpp>
#include <cerrno>

#include "core/loop.h"

namespace aws {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Step = HttpError::Step;

// Where the system keeps its trusted roots: Amazon Linux, then Debian.
constexpr std::array<const char*, 3> kSystemBundles = {
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/certs/ca-certificates.crt",
};

// Whether `path` opens for reading. (No stream: a file stream would link in
// the C++ locale machinery, some 250 kB of code, for this one test.)
bool readable(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::unexpected<Failure> fail(Step step, error_code error) {
  return std::unexpected(Failure{step, error, {}});
}

// The addresses of `url`'s host: the host itself when it is one.
std::expected<tcp::resolver::results_type, Failure> look_up(tcp::resolver& resolver,
                                                            const core::loop::CancelOnEnd& guard,
                                                            const Url& url) {
  error_code not_address;
  auto address = asio::ip::make_address(url.host, not_address);
  if (!not_address) {
    auto port = static_cast<std::uint16_t>(std::stoi(url.port));
    return tcp::resolver::results_type::create(tcp::endpoint(address, port), url.host, url.port);
  }
  auto [ec, results] = core::loop::await<error_code, tcp::resolver::results_type>(
      [&](auto done) { resolver.async_resolve(url.host, url.port, std::move(done)); });
  if (guard.fired()) return fail(Step::Canceled, {});
  if (ec) return fail(Step::Dial, ec);
  return results;
}

// The connect left the socket watched for room to write, so that the loop
// would be woken each time the peer acknowledges a request: the socket is
// registered with the loop afresh, for reads alone. A write that has to wait
// adds writes again.
std::expected<void, Failure> watch_reads_only(Connection& c, const tcp& protocol) {
  error_code ec;
  const int fd = c.socket().release(ec);
  if (ec) return fail(Step::Dial, ec);
  c.socket().assign(protocol, fd, ec);
  if (ec) {
    c.close();  // forgets the descriptor before it is closed
    ::close(fd);
    return fail(Step::Dial, ec);
  }
  return {};
}

// Connects to the first of `endpoints` that answers.
std::expected<void, Failure> connect(Connection& c, const core::loop::CancelOnEnd& guard,
                                     const tcp::resolver::results_type& endpoints) {
  error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    if (guard.fired()) return fail(Step::Canceled, {});
    const tcp::endpoint endpoint = entry.endpoint();
    if (auto ec = c.open(endpoint.protocol())) return fail(Step::Dial, ec);
    auto [ec] = core::loop::await<error_code>(
        [&](auto done) { c.socket().async_connect(endpoint, std::move(done)); });
    if (guard.fired()) return fail(Step::Canceled, {});
    if (!ec) return watch_reads_only(c, endpoint.protocol());
    last = ec;
    c.close();
  }
  return fail(Step::Dial, last);
}

std::expected<void, Failure> shake_hands(Connection& c, const core::loop::CancelOnEnd& guard,
                                         const Url& url) {
  auto& stream = *c.tls();
  SSL* ssl = stream.native_handle();
  error_code not_address;
  asio::ip::make_address(url.host, not_address);
  if (!not_address) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
    // The host is matched against the subjectAltName alone, never the
    // subject's common name.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    SSL_set1_host(ssl, url.host.c_str());
  }
  stream.set_verify_mode(asio::ssl::verify_peer);
  auto [ec] = core::loop::await<error_code>(
      [&](auto done) { stream.async_handshake(asio::ssl::stream_base::client, std::move(done)); });
  if (guard.fired()) return fail(Step::Canceled, {});
  if (ec) return fail(Step::Tls, ec);
  return {};
}

}  // namespace

Connection::Connection(asio::ssl::context* tls) {
  if (tls) {
    tls_.emplace(core::loop::io(), *tls);
  } else {
    plain_.emplace(core::loop::io());
  }
}

Connection::~Connection() { close(); }

error_code Connection::open(const tcp& protocol) {
  std::lock_guard lock(mu_);
  error_code ec;
  socket().open(protocol, ec);
  if (!ec) fd_ = socket().native_handle();
  return ec;
}

void Connection::shut_down() {
  std::lock_guard lock(mu_);
  shut_down_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool Connection::was_shut_down() {
  std::lock_guard lock(mu_);
  return shut_down_;
}

void Connection::close() {
  std::lock_guard lock(mu_);
  fd_ = -1;
  error_code ignored;
  socket().shutdown(tcp::socket::shutdown_both, ignored);
  socket().close(ignored);
}

bool Connection::idle_and_open() {
  if (!socket().is_open()) return false;
  if (std::chrono::steady_clock::now() - idle_since_ < std::chrono::seconds(1)) return true;
  char byte;
  ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::ssl::context& TlsContext::get() {
  std::call_once(once_, [this] {
    context_.emplace(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context_->native_handle(), TLS1_2_VERSION);
    context_->set_verify_mode(asio::ssl::verify_peer);
    error_code ec;
    if (!ca_bundle_pem_.empty()) {
      context_->add_certificate_authority(asio::buffer(ca_bundle_pem_), ec);
      return;
    }
    for (const char* path : kSystemBundles) {
      if (readable(path)) {
        context_->load_verify_file(path, ec);
        if (!ec) return;
      }
    }
    context_->set_default_verify_paths(ec);
  });
  return *context_;
}

std::expected<std::unique_ptr<Connection>, Failure> dial(const std::shared_ptr<core::Context>& ctx,
                                                         const Url& url, TlsContext& tls) {
  auto c = std::make_unique<Connection>(url.scheme == "https" ? &tls.get() : nullptr);
  tcp::resolver resolver(core::loop::io());
  core::loop::CancelOnEnd guard(ctx, [&resolver, conn = c.get()] {
    resolver.cancel();
    conn->shut_down();
  });
  auto endpoints = look_up(resolver, guard, url);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  if (auto connected = connect(*c, guard, *endpoints); !connected) {
    return std::unexpected(std::move(connected.error()));
  }
  // Requests go out in one write and are answered before the next one: small
  // segments must not wait for acknowledgements. The exchange reads and
  // writes without blocking, and waits on the loop.
  error_code ec;
  c->socket().set_option(tcp::no_delay(true), ec);
  if (!ec) c->socket().non_blocking(true, ec);
  if (ec) return fail(Step::Dial, ec);
  if (c->tls()) {
    if (auto shaken = shake_hands(*c, guard, url); !shaken) {
      return std::unexpected(std::move(shaken.error()));
    }
  }
  return c;
}

}  // namespace aws
