/*
 * Turns a failed HTTP exchange into its text. Boost errors are split so that only system-category
 * errors become a std::error_code, and anything else becomes a wording. network() and temporary()
 * depend on that split.
 */
#include "aws/http_error.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>

#include "core/ascii.h"

namespace aws {
namespace {

// "POST" -> "Post".
std::string method_name(std::string_view method) {
  std::string name(method);
  // Starts at index 1, so the first letter stays as sent: "POST" becomes "Post".
  for (std::size_t i = 1; i < name.size(); ++i) name[i] = core::ascii::to_lower(name[i]);
  return name;
}

std::string detail_of(const boost::system::error_code& error) {
  // Both kinds of end of stream read alike as "EOF".
  if (error == boost::asio::error::eof || error == boost::beast::http::error::end_of_stream) {
    return "EOF";
  }
  if (error == boost::beast::http::error::partial_message) return "unexpected EOF";
  return core::ascii::lowered(error.message());
}

}  // namespace

HttpError HttpError::canceled(std::string reason) {
  return HttpError(Step::Canceled, {}, {}, std::move(reason));
}

HttpError::HttpError(Step step, Exchange exchange, std::error_code code, std::string detail)
    : step_(step), exchange_(std::move(exchange)), code_(code), detail_(std::move(detail)) {}

HttpError::HttpError(Step step, Exchange exchange, const boost::system::error_code& error)
    : step_(step), exchange_(std::move(exchange)) {
  // Only system errors keep a code; others become wording only, so network() and temporary() are
  // false for them.
  if (error.category() == boost::system::system_category()) {
    code_ = std::error_code(error.value(), std::system_category());
  } else {
    detail_ = detail_of(error);
  }
}

bool HttpError::network() const {
  return code_ && (step_ == Step::Dial || step_ == Step::Write || step_ == Step::Read);
}

bool HttpError::temporary() const {
  return code_ &&
         (code_.value() == ETIMEDOUT || code_.value() == EAGAIN || code_.value() == EWOULDBLOCK);
}

std::string HttpError::text() const {
  // A cancellation shows only the context's own text.
  if (step_ == Step::Canceled) return detail_;
  const std::string cause = code_ ? core::ascii::lowered(code_.message()) : detail_;
  std::string text = method_name(exchange_.method) + " \"" + exchange_.url + "\": ";
  // An IPv6 host gets brackets: host "::1", port "443" gives "[::1]:443".
  std::string remote = exchange_.host.find(':') != std::string::npos
                           ? "[" + exchange_.host + "]:" + exchange_.port
                           : exchange_.host + ":" + exchange_.port;
  switch (step_) {
    case Step::Canceled:
    case Step::Request:
      return text + cause;
    case Step::Dial:
      // With a code, the socket's connect failed; without one, the name lookup failed, so the text
      // names the host that was looked up.
      return text + "dial tcp " + remote + ": " +
             (code_ ? "connect: " : "lookup " + exchange_.host + ": ") + cause;
    case Step::Tls:
      return text + "tls: " + cause;
    case Step::Write:
      return text + (code_ ? "write tcp " + remote + ": write: " : "") + cause;
    case Step::Read:
      return text + (code_ ? "read tcp " + remote + ": read: " : "") + cause;
  }
  // Reached only for a step value outside the enumerators.
  return text + cause;
}

}  // namespace aws
