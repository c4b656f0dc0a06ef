// The AWS client's HTTP layer: HTTP/1.1 over TCP or TLS (Boost.Beast over
// OpenSSL), with keep-alive connections reused between requests.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace aws {

// An absolute http:// or https:// address.
struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets for an IPv6 literal
  std::string port;    // the given port, else "80" or "443"
  std::string path;    // path and query as given; "/" when empty
  bool default_port = true;

  // Fails for anything but http:// and https:// with a host.
  static std::expected<Url, std::string> parse(std::string_view text);
  // The Host header's value: the host (bracketed when IPv6), with ":port"
  // unless the port is the scheme's default.
  std::string authority() const;
  // scheme://authority/path
  std::string text() const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  Url url;
  Headers headers;  // sent as given; Host and Content-Length are added unless present
  std::string body;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;

  // The first header of that name, matched without regard to case; empty when absent.
  std::string_view header(std::string_view name) const;
};

// Why an exchange failed. text() names the method and the address and then the
// failing step, e.g. `Post "http://127.0.0.1:9/": dial tcp 127.0.0.1:9:
// connect: connection refused`.
class HttpError : public core::Error {
 public:
  enum class Step {
    Canceled,  // the caller's context ended; text() is the context's own text
    Dial,      // name lookup or TCP connect
    Tls,       // TLS handshake or certificate verification
    Write,     // sending the request
    Read,      // reading the reply
  };
  HttpError(Step step, std::string text, bool network, bool temporary)
      : step_(step), text_(std::move(text)), network_(network), temporary_(temporary) {}
  std::string text() const override { return text_; }
  Step step() const { return step_; }
  // True for a failure of a socket operation (as opposed to a closed stream, a
  // malformed reply or a rejected certificate).
  bool network() const { return network_; }
  // True for a failure that may pass by itself, such as a time-out.
  bool temporary() const { return temporary_; }

 private:
  Step step_;
  std::string text_;
  bool network_;
  bool temporary_;
};

struct HttpOptions {
  // PEM certificates that replace the system's trusted roots; empty for the
  // system's bundle (Amazon Linux and Debian locations). Read at the first TLS
  // connection.
  std::string ca_bundle_pem;
  // Idle connections kept per scheme, host and port.
  std::size_t max_idle_per_host = 64;
};

// Sends requests, reusing idle keep-alive connections. Certificates and host
// names of TLS peers are verified. Safe for concurrent use; each send uses a
// connection of its own.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and reads the whole reply. Ends as soon as `ctx` does, with
  // an HttpError of step Canceled. Any reply is a success, whatever its status.
  // Errors are HttpError values.
  std::expected<HttpResponse, std::shared_ptr<const HttpError>> send(
      const std::shared_ptr<core::Context>& ctx, const HttpRequest& request);

  // Connections opened so far (for tests and benchmarks).
  std::uint64_t connections_opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace aws
