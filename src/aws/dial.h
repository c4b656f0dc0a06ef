// Connections of the HTTP layer, and opening them: name lookup, TCP connect
// and, for https, the TLS handshake with certificate and host name checks.
// Every socket belongs to the process's loop (core/loop.h).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "aws/http_error.h"
#include "aws/url.h"
#include "core/context.h"

namespace aws {

// Why a step of an exchange failed: the step (Canceled when the caller's
// context ended), the library's error, and a text when a bound of the
// layer's own was crossed (then the error is empty).
struct Failure {
  HttpError::Step step;
  boost::system::error_code error;
  std::string problem;
};

// One connection to a peer, plain or TLS. One send uses it at a time;
// shut_down() may be called from any thread.
class Connection {
 public:
  using tcp = boost::asio::ip::tcp;

  // A connection not yet open: TLS over `tls` when given, else plain TCP.
  explicit Connection(boost::asio::ssl::context* tls);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  // The TLS stream; null for a plain connection.
  boost::asio::ssl::stream<tcp::socket>* tls() { return tls_ ? &*tls_ : nullptr; }
  // Bytes read and not yet parsed.
  boost::beast::flat_buffer buffer;

  // Opens the socket for `protocol`.
  boost::system::error_code open(const tcp& protocol);
  // Ends every wait on the connection at once, which is then done for: the
  // socket is shut down. Safe to call from any thread, and more than once.
  void shut_down();
  // True once shut_down() has been called.
  bool was_shut_down();
  // Closes the socket.
  void close();

  // Keeps the time from which the connection is idle.
  void idle() { idle_since_ = std::chrono::steady_clock::now(); }
  std::chrono::steady_clock::time_point idle_since() const { return idle_since_; }
  // False when the peer has closed an idle connection or sent something
  // unasked for. Checked only after a pause: a connection the peer closes
  // in between is met by the send, which then starts over on a new one.
  bool idle_and_open();

 private:
  std::optional<tcp::socket> plain_;
  std::optional<boost::asio::ssl::stream<tcp::socket>> tls_;
  std::chrono::steady_clock::time_point idle_since_;
  std::mutex mu_;  // between shut_down() and the closing of the socket
  int fd_ = -1;    // the open socket's descriptor
  bool shut_down_ = false;
};

// The TLS client context, made at the first TLS connection: TLS 1.2 at
// least, peers verified against `ca_bundle_pem` when given, else the
// system's trusted roots. Safe for concurrent use.
class TlsContext {
 public:
  explicit TlsContext(std::string ca_bundle_pem) : ca_bundle_pem_(std::move(ca_bundle_pem)) {}
  boost::asio::ssl::context& get();

 private:
  std::string ca_bundle_pem_;
  std::once_flag once_;
  std::optional<boost::asio::ssl::context> context_;
};

// A new open connection to `url`'s host and port: the host looked up
// (unless it is an address), connected to, and for https the TLS handshake
// done, the certificate's subjectAltName checked against the host. Fails
// with the step Canceled as soon as `ctx` ends.
std::expected<std::unique_ptr<Connection>, Failure> dial(const std::shared_ptr<core::Context>& ctx,
                                                         const Url& url, TlsContext& tls);

}  // namespace aws
