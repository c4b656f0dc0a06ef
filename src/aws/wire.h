// HTTP/1.1 on the wire, for plain and TLS connections alike: the request as
// bytes, and the reader that turns the bytes of a reply into an HttpResponse.
#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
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

// A reply body held as text, cut at a bound chosen by the reply's status.
struct BoundedBody {
  struct value_type {
    std::string text;
    std::size_t success_limit = 0;  // status below 300: a longer body fails
    std::size_t error_limit = 0;    // 300 and above: the body is cut there
    bool cut = false;               // the body went on beyond its bound
  };

  class reader {
   public:
    template <class Fields>
    reader(boost::beast::http::header<false, Fields>& header, value_type& body)
        : header_(&header),
          status_([](const void* h) {
            return static_cast<const boost::beast::http::header<false, Fields>*>(h)->result_int();
          }),
          body_(body) {}
    // Replies only: never defined.
    template <class Fields>
    reader(boost::beast::http::header<true, Fields>& header, value_type& body);
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec);
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
      std::size_t taken = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        taken += append(static_cast<const char*>(b.data()), b.size(), ec);
        if (ec) break;
      }
      return taken;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    std::size_t append(const char* data, std::size_t size, boost::system::error_code& ec);

    const void* header_;  // the reply's header, complete by the time of init()
    unsigned (*status_)(const void* header);
    value_type& body_;
    std::size_t limit_ = 0;
  };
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
  using Parser = boost::beast::http::response_parser<BoundedBody>;
  void start(std::size_t header_limit);

  ReplyLimits limits_;
  std::optional<Parser> parser_;
  std::size_t header_budget_;  // header bytes left for this reply and those after it
  std::size_t parsed_ = 0;     // bytes of the current reply parsed so far
  bool received_any_ = false;
  bool cut_ = false;
  boost::system::error_code error_;
  std::string problem_;
};

}  // namespace aws::wire
