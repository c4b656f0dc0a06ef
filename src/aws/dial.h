// Connections of the HTTP layer, and opening them: name lookup, TCP connect
// and, for https, the TLS handshake with certificate and host name checks.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "aws/http_error.h"
#include "aws/url.h"
#include "core/context.h"

namespace aws {

using Deadline = std::optional<core::Context::Clock::time_point>;

// Why a step of an exchange failed: the step, the library's error, and a
// text when a bound of the layer's own was crossed (then the error is empty).
struct Failure {
  HttpError::Step step;
  boost::system::error_code error;
  std::string problem;
};

// One connection and the I/O context that drives it. Only one send uses a
// connection at a time; the calling thread runs its I/O context.
struct Connection {
  using tcp = boost::asio::ip::tcp;

  boost::asio::io_context ioc{1};
  boost::asio::system_timer timer{ioc};
  std::optional<tcp::socket> plain;
  std::optional<boost::asio::ssl::stream<tcp::socket>> tls;
  boost::beast::flat_buffer buffer;  // bytes read and not yet parsed
  bool expired = false;              // the deadline passed during the last wait
  bool non_blocking = false;         // set on the socket for the plain exchange
  // The connected socket, for a cancellation from another thread to shut down.
  std::atomic<int> connected_fd{-1};
  std::chrono::steady_clock::time_point idle_since;

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
  void close();
  // False when the peer has closed an idle connection or sent something
  // unasked for. Checked only after a pause: a connection the peer closes
  // in between is met by the send, which then starts over on a new one.
  bool idle_and_open();
  // Ends a wait under way, from any thread: the socket is shut down.
  void cancel();
};

using Done = std::function<void(boost::system::error_code, HttpError::Step)>;

// Runs the operations that `start` begins on `c`'s I/O context until they
// call the `Done` given to `start`; the deadline, if any, closes the
// connection so that they finish at once (then `c.expired` is set).
template <class Start>
std::pair<boost::system::error_code, HttpError::Step> run(Connection& c, Deadline deadline,
                                                          Start&& start) {
  boost::system::error_code result;
  HttpError::Step step = HttpError::Step::Read;
  c.expired = false;
  start([&](boost::system::error_code ec, HttpError::Step at) {
    result = ec;
    step = at;
    c.timer.cancel();
  });
  if (deadline) {
    c.timer.expires_at(*deadline);
    c.timer.async_wait([&c](boost::system::error_code ec) {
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

// A new connection to `url`'s host and port, TLS for https; not yet open.
std::unique_ptr<Connection> new_connection(const Url& url, TlsContext& tls);

// Opens `c`: looks the host up (unless it is an address), connects, and for
// TLS shakes hands, checking the certificate's subjectAltName against the
// host. Ends at `deadline` (then `c.expired` is set) or when `c.cancel()` is
// called.
std::optional<Failure> dial(Connection& c, const Url& url, Deadline deadline);

}  // namespace aws
