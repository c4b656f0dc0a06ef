// HTTP/1.1 on the wire, for plain and TLS connections alike: the request as
// bytes, and the reader that turns the bytes of a reply into an HttpResponse.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>
#include <expected>
#include <optional>
#include <string>

#include "aws/http.h"
#include "core/error.h"

namespace aws::wire {

// The request as it goes on the wire: the request line, the headers as given,
// Host unless given, Content-Length for the body (a given one is replaced),
// then the body. Fails, with an HttpError of step Request, when the method,
// the path, a header name or a header value holds a control byte (CR, LF,
// any other byte below 0x20, DEL); the error never quotes a header value.
std::expected<std::string, core::ErrorPtr> serialize(const HttpRequest& request);

// Parses one reply (interim or final) straight into an HttpResponse; the body
// is held to the bound that the status chooses (below 300: `body_limit`,
// beyond which the parse fails; else `error_body_limit`, where it is cut).
class ReplyParser final : public boost::beast::http::basic_parser<false> {
 public:
  ReplyParser(std::size_t body_limit, std::size_t error_body_limit)
      : body_limit_(body_limit), error_body_limit_(error_body_limit) {}

  HttpResponse& response() { return response_; }
  // True when the body went on beyond its bound (then the parse stopped with
  // error::body_limit).
  bool cut() const { return cut_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  HttpResponse response_;
  std::size_t body_limit_;
  std::size_t error_body_limit_;
  std::size_t limit_ = 0;  // the bound of this reply's body
  bool cut_ = false;
};

// Reads one reply from the bytes of a connection: interim (1xx) replies are
// passed over, and the final one is held to the bounds of ReplyLimits. Not
// safe for concurrent use.
class ReplyReader {
 public:
  enum class Progress { NeedMore, Done, Failed };

  explicit ReplyReader(const ReplyLimits& limits);

  // Parses the bytes that `buffer` holds, and consumes those of the reply.
  Progress parse(boost::beast::flat_buffer& buffer);
  // The peer has closed the stream: a reply that runs to the end of the
  // stream is done; anything else fails.
  Progress finish();

  // True once any byte of a reply (an interim one included) has been parsed.
  bool received_any() const { return received_any_; }
  // After Failed: the parser's error, or a text that says which bound was
  // crossed (then the error is empty).
  const boost::system::error_code& error() const { return error_; }
  const std::string& problem() const { return problem_; }

  // After Done: the reply, and whether the connection may carry another
  // request (the peer keeps it alive, the body was not cut, and `buffer` held
  // nothing beyond the reply).
  HttpResponse take();
  bool reusable(const boost::beast::flat_buffer& buffer) const;

 private:
  void start(std::size_t header_limit);

  ReplyLimits limits_;
  std::optional<ReplyParser> parser_;
  std::size_t header_budget_;  // header bytes left for this reply and those after it
  std::size_t parsed_ = 0;     // bytes of the current reply parsed so far
  bool received_any_ = false;
  bool cut_ = false;
  boost::system::error_code error_;
  std::string problem_;
};

}  // namespace aws::wire
