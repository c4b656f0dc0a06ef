#include "aws/dial.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <fstream>

namespace aws {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Where the system keeps its trusted roots: Amazon Linux, then Debian.
constexpr std::array<const char*, 3> kSystemBundles = {
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/certs/ca-certificates.crt",
};

}  // namespace

void Connection::close() {
  error_code ignored;
  socket().shutdown(tcp::socket::shutdown_both, ignored);
  socket().close(ignored);
}

bool Connection::idle_and_open() {
  if (!socket().is_open()) return false;
  if (std::chrono::steady_clock::now() - idle_since < std::chrono::seconds(1)) return true;
  char byte;
  ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void Connection::cancel() {
  // Ends a poll under way at once; the closing itself happens on the
  // connection's own I/O context.
  if (int fd = connected_fd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  asio::post(ioc, [this] { close(); });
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
      if (std::ifstream(path).good()) {
        context_->load_verify_file(path, ec);
        if (!ec) return;
      }
    }
    context_->set_default_verify_paths(ec);
  });
  return *context_;
}

std::unique_ptr<Connection> new_connection(const Url& url, TlsContext& tls) {
  auto c = std::make_unique<Connection>();
  if (url.scheme == "https") {
    c->tls.emplace(c->ioc, tls.get());
  } else {
    c->plain.emplace(c->ioc);
  }
  return c;
}

std::optional<Failure> dial(Connection& c, const Url& url, Deadline deadline) {
  tcp::resolver resolver(c.ioc);
  Connection* conn = &c;
  auto [ec, step] = run(c, deadline, [&](Done done) {
    auto handshake = [&, done] {
      if (!conn->tls) return done({}, HttpError::Step::Dial);
      SSL* ssl = conn->tls->native_handle();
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
      conn->tls->set_verify_mode(asio::ssl::verify_peer);
      conn->tls->async_handshake(asio::ssl::stream_base::client, [done](error_code e) {
        done(e, e ? HttpError::Step::Tls : HttpError::Step::Dial);
      });
    };
    auto connect = [&, done, handshake](const tcp::resolver::results_type& endpoints) {
      asio::async_connect(conn->socket(), endpoints,
                          [done, handshake](error_code e, const tcp::endpoint&) {
                            if (e) return done(e, HttpError::Step::Dial);
                            handshake();
                          });
    };
    error_code parse_ec;
    auto address = asio::ip::make_address(url.host, parse_ec);
    if (!parse_ec) {
      auto port = static_cast<std::uint16_t>(std::stoi(url.port));
      connect(
          tcp::resolver::results_type::create(tcp::endpoint(address, port), url.host, url.port));
      return;
    }
    resolver.async_resolve(url.host, url.port,
                           [done, connect](error_code e, tcp::resolver::results_type r) {
                             if (e) return done(e, HttpError::Step::Dial);
                             connect(r);
                           });
  });
  if (ec) return Failure{step, ec, {}};
  // Requests go out in one write and are answered before the next one: small
  // segments must not wait for acknowledgements.
  error_code ignored;
  c.socket().set_option(tcp::no_delay(true), ignored);
  c.connected_fd = c.socket().native_handle();
  return std::nullopt;
}

}  // namespace aws
