// The AWS client's HTTP layer: HTTP/1.1 over TCP or TLS (OpenSSL), with
// keep-alive connections reused between requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/http_error.h"
#include "aws/url.h"
#include "core/context.h"
#include "core/error.h"

namespace aws {

using Headers = std::vector<std::pair<std::string, std::string>>;

// How much of a reply is read.
struct ReplyLimits {
  // The status line and headers (interim replies included). Beyond: the send
  // fails.
  std::size_t header_bytes = 8 * 1024;
  // The body of a reply with status 300 and above is cut after this many
  // bytes (the reply is given back, and its connection is not reused).
  std::size_t error_body_bytes = 64 * 1024;
  // The body of any other reply. Beyond: the send fails.
  std::size_t body_bytes = 1024 * 1024;
};

struct HttpRequest {
  std::string method = "GET";
  Url url;
  Headers headers;  // sent as given; Host and Content-Length are added unless present
  std::string body;
  ReplyLimits limits;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;

  // The first header of that name, matched without regard to case; empty when absent.
  std::string_view header(std::string_view name) const;
};

struct HttpOptions {
  // PEM certificates that replace the system's trusted roots; empty for the
  // system's bundle (Amazon Linux and Debian locations). Read at the first TLS
  // connection.
  std::string ca_bundle_pem;
  // Connections open at once per scheme, host and port, in use and idle; a
  // send waits for one of them when all are taken.
  std::size_t max_connections_per_host = 128;
  // Idle connections kept per scheme, host and port.
  std::size_t max_idle_per_host = 64;
  // How long an idle connection is kept.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(90);
};

// Sends requests, reusing idle keep-alive connections. Certificates and host
// names of TLS peers are verified (the host against the certificate's
// subjectAltName only). Safe for concurrent use; each send uses a connection
// of its own. Every socket and timer waits on the process's loop
// (core/loop.h): a send made on a task lets other tasks run while it waits,
// and a send made elsewhere blocks its thread.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and reads its reply; interim (1xx) replies are passed
  // over. Any final reply is a success, whatever its status. Every error is
  // an HttpError: of step Canceled as soon as `ctx` ends; of step Request,
  // with nothing sent, when the request line or a header holds a control
  // byte.
  std::expected<HttpResponse, core::ErrorPtr> send(const std::shared_ptr<core::Context>& ctx,
                                                   const HttpRequest& request);

  // Connections opened so far (for tests and benchmarks).
  std::uint64_t connections_opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace aws
