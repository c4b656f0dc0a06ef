/*
 * Writes an HttpRequest as HTTP/1.1 bytes and reads replies with a Beast parser that keeps its own
 * size limits. serialize refuses a method, path, header name or header value that holds a control
 * byte, adds Host unless one is given, and always computes Content-Length itself. ReplyParser
 * collects status, headers and a body held to one limit for statuses below 300 and another for the
 * rest. ReplyReader feeds it from a flat_buffer, skips 1xx interim replies while they share one
 * header budget, and says whether the connection can be reused.
 */
#include "aws/wire.h"

#include <boost/beast/http/error.hpp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>

#include "aws/http_error.h"
#include "core/ascii.h"

namespace aws::wire {
namespace {

namespace http = boost::beast::http;

// Every header of every request is looked at, so 16 bytes at a time.
bool has_control(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
#if defined(__SSE2__)
  // min(v, 0x1F) == v holds exactly for the unsigned bytes 0x00–0x1F. DEL is compared separately,
  // and bytes 0x80 and above pass.
  const __m128i highest_control = _mm_set1_epi8(0x1F);
  const __m128i del = _mm_set1_epi8(0x7F);
  for (; n >= 16; p += 16, n -= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, highest_control), v);  // v <= 0x1F
    if (_mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(v, del))) != 0) return true;
  }
#endif
  // Handles the last bytes, fewer than 16, or every byte when SSE2 is unavailable.
  for (; n > 0; ++p, --n) {
    if (core::ascii::is_control(*p)) return true;
  }
  return false;
}

// `text` in double quotes, with each control byte written as \xNN.
std::string quoted(std::string_view text) {
  // Example: "a\tb" becomes "a\x09b" in quotes, so the error text itself holds no control bytes.
  std::string out = "\"";
  for (char c : text) {
    if (core::ascii::is_control(c)) {
      const auto b = static_cast<unsigned char>(c);
      out += "\\x";
      out += core::ascii::kHexLower[b >> 4];
      out += core::ascii::kHexLower[b & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Reported at the Request step with an empty error_code, since nothing was sent.
std::unexpected<core::ErrorPtr> refuse(const HttpRequest& request, std::string why) {
  const Url& url = request.url;
  return core::fail_with<HttpError>(
      HttpError::Step::Request, HttpError::Exchange{request.method, url.text(), url.host, url.port},
      std::error_code(), std::move(why));
}

void add_header(std::string& wire, std::string_view name, std::string_view value) {
  wire += name;
  wire += ": ";
  wire += value;
  wire += "\r\n";
}

}  // namespace

std::expected<std::string, core::ErrorPtr> serialize(const HttpRequest& request) {
  if (has_control(request.method)) {
    return refuse(request, "invalid method " + quoted(request.method));
  }
  if (has_control(request.url.path)) {
    return refuse(request, "invalid request path " + quoted(request.url.path));
  }
  // A size estimate: 128 bytes for the fixed parts and 4 per header for ": " and CRLF. The string
  // grows if the estimate is too small.
  std::size_t size = request.method.size() + request.url.path.size() + request.body.size() + 128;
  for (const auto& [name, value] : request.headers) size += name.size() + value.size() + 4;
  std::string wire;
  wire.reserve(size);
  wire += request.method;
  wire += ' ';
  wire += request.url.path;
  wire += " HTTP/1.1\r\n";
  bool host_given = false;
  for (const auto& [name, value] : request.headers) {
    if (has_control(name)) return refuse(request, "invalid header field name " + quoted(name));
    if (has_control(value)) {
      return refuse(request, "invalid header field value for " + quoted(name));
    }
    // A caller's Content-Length is dropped; the one written below always matches the body.
    if (core::ascii::iequals(name, "content-length")) continue;
    // A case-insensitive match keeps the caller's Host and suppresses the generated one.
    if (core::ascii::iequals(name, "host")) host_given = true;
    add_header(wire, name, value);
  }
  if (!host_given) {
    const std::string authority = request.url.authority();
    // Url::parse does not screen the host for control bytes, so the derived value is checked here.
    if (has_control(authority)) return refuse(request, "invalid header field value for \"Host\"");
    add_header(wire, "Host", authority);
  }
  // An empty POST or PUT still gets "Content-Length: 0"; an empty GET gets none.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    add_header(wire, "Content-Length", std::to_string(request.body.size()));
  }
  wire += "\r\n";
  wire += request.body;
  return wire;
}

void ReplyParser::on_response_impl(int code, string_view, int, error_code& ec) {
  response_.status = code;
  response_.headers.reserve(8);
  // The limit is fixed when the status line arrives: 300 and above use the error-body limit.
  limit_ = code >= 300 ? error_body_limit_ : body_limit_;
  ec = {};
}

void ReplyParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                error_code& ec) {
  response_.headers.emplace_back(std::string(name), std::string(value));
  ec = {};
}

void ReplyParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) {
  // Room for the announced length, within the bound; what a peer announces
  // beyond 1 MiB is grown into as it arrives.
  constexpr std::uint64_t kMostReserved = 1024 * 1024;
  // Example: 5 MiB announced under a 10 MiB limit reserves 1 MiB.
  if (length) {
    response_.body.reserve(
        static_cast<std::size_t>(std::min({*length, std::uint64_t{limit_}, kMostReserved})));
  }
  ec = {};
}

std::size_t ReplyParser::on_body_impl(string_view body, error_code& ec) {
  // Never underflows, because appends never go beyond `room`.
  const std::size_t room = limit_ - response_.body.size();
  // Keeps the part that fits and marks the cut. Returning `room` tells Beast how many bytes were
  // taken before the body_limit error.
  if (body.size() > room) {
    response_.body.append(body.data(), room);
    cut_ = true;
    ec = http::error::body_limit;
    return room;
  }
  response_.body.append(body.data(), body.size());
  ec = {};
  return body.size();
}

ReplyReader::ReplyReader(const ReplyLimits& limits)
    : limits_(limits), header_budget_(limits.header_bytes) {
  start(header_budget_);
}

void ReplyReader::start(std::size_t header_limit) {
  // A new parser for each reply, so status, headers, body and cut state start empty.
  parser_.emplace(limits_.body_bytes, limits_.error_body_bytes);
  // Eager parsing continues into the body in the same put() call that finished the header.
  parser_->eager(true);
  parser_->header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(header_limit, UINT32_MAX)));
  // The parser holds the body to its bounds. (Not boost::none: a reply with
  // a Content-Length is measured against the limit as if none were below it.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  parsed_ = 0;
}

ReplyReader::Progress ReplyReader::parse(boost::beast::flat_buffer& buffer) {
  while (buffer.size() > 0) {
    // put() reports how many bytes it used; only those are removed from the buffer.
    const std::size_t n = parser_->put(buffer.data(), error_);
    buffer.consume(n);
    parsed_ += n;
    if (n > 0) received_any_ = true;
    // Not a failure: the bytes so far are a valid prefix, so the error is cleared and the caller
    // reads more.
    if (error_ == http::error::need_more) {
      error_ = {};
      return Progress::NeedMore;
    }
    // An oversized error reply (300 and above) is kept truncated as Done with cut_ set. An
    // oversized success reply fails.
    if (error_ == http::error::body_limit && parser_->cut()) {
      if (parser_->response().status >= 300) {
        error_ = {};
        cut_ = true;
        return Progress::Done;
      }
      error_ = {};
      problem_ = "reply body larger than " + std::to_string(limits_.body_bytes) + " bytes";
      return Progress::Failed;
    }
    if (error_) return Progress::Failed;
    if (!parser_->is_done()) {
      // Nothing was consumed and nothing finished, so more input is needed before trying again.
      if (n == 0) return Progress::NeedMore;
      continue;
    }
    if (parser_->response().status / 100 != 1) return Progress::Done;
    // An interim reply ("100 Continue"): the final one follows, with what is
    // left of the header bound.
    header_budget_ -= std::min(header_budget_, parsed_);
    start(header_budget_);
  }
  return Progress::NeedMore;
}

ReplyReader::Progress ReplyReader::finish() {
  // A stream that ends before any byte arrived is end_of_stream. Otherwise put_eof lets a body
  // delimited by connection close complete.
  if (!parser_->got_some()) {
    error_ = http::error::end_of_stream;
    return Progress::Failed;
  }
  parser_->put_eof(error_);
  if (error_) return Progress::Failed;
  return Progress::Done;
}

// Moves the response out; call it once, after Done.
HttpResponse ReplyReader::take() { return std::move(parser_->response()); }

bool ReplyReader::reusable(const boost::beast::flat_buffer& buffer) const {
  // Reusable only when the peer keeps the connection alive, no body was cut, and no bytes beyond
  // this reply wait in the buffer.
  return parser_->keep_alive() && !cut_ && buffer.size() == 0;
}

}  // namespace aws::wire
