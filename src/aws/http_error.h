// Why an HTTP exchange of the AWS client failed, and its wording.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.h"

namespace aws {

// A failed exchange: the step that failed, the system's error code when a
// system call failed, and what the text names. text() names the method and
// the address and then the failing step, e.g. `Post "http://127.0.0.1:9/":
// dial tcp 127.0.0.1:9: connect: connection refused`.
class HttpError final : public core::Error {
 public:
  enum class Step {
    Canceled,  // the caller's context ended; text() is the context's own text
    Request,   // the request could not be sent as given (nothing was sent)
    Dial,      // name lookup or TCP connect
    Tls,       // TLS handshake or certificate verification
    Write,     // sending the request
    Read,      // reading the reply
  };

  // What the text of a failure names besides its cause.
  struct Exchange {
    std::string method;  // as sent, e.g. "POST"
    std::string url;     // the address, as Url::text() gives it
    std::string host;    // the peer's host (without brackets) and port
    std::string port;
  };

  // The context ended; `reason` is its text ("context deadline exceeded").
  static HttpError canceled(std::string reason);
  // A failure of `step` with the system's error code `code` (errno values, in
  // the system category); `detail` says what failed where there is no code,
  // such as "EOF", a TLS alert or a malformed reply.
  HttpError(Step step, Exchange exchange, std::error_code code, std::string detail);
  // The same from a Boost error: a system error becomes the code, anything
  // else the detail (an end of stream reads "EOF", a reply cut short
  // "unexpected EOF", other errors their message in lower case).
  HttpError(Step step, Exchange exchange, const boost::system::error_code& error);

  std::string text() const override;
  Step step() const { return step_; }
  // The system's error code; empty when the failure did not come from a
  // system call (a closed stream, a malformed reply, a rejected certificate).
  std::error_code code() const { return code_; }
  // True for a failure of a socket operation while connecting, writing or
  // reading (a system error code outside the TLS handshake).
  bool network() const;
  // True for a network failure that may pass by itself, such as a time-out.
  bool temporary() const;

 private:
  Step step_;
  Exchange exchange_;
  std::error_code code_;
  std::string detail_;
};

}  // namespace aws
