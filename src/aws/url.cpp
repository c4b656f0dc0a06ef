/*
 * Parses absolute http and https addresses into scheme, host, port and path, and rebuilds the Host
 * value and the full text from those parts. parse splits at "://" and then at the first of "/?#"
 * into authority and path, drops any fragment, rejects user information, and separates host from
 * port with IPv6 brackets handled. Errors built by fail() quote the input after
 * without_user_information has removed the "user:password@" part.
 */
#include "aws/url.h"

#include <charconv>

#include "core/ascii.h"

namespace aws {
namespace {

// `text` without the user information ("user:password@") of its authority.
std::string without_user_information(std::string_view text) {
  // Without "://", the authority starts at the beginning of `text`.
  auto sep = text.find("://");
  const std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  auto end = text.find_first_of("/?#", start);
  std::string_view authority =
      text.substr(start, end == std::string_view::npos ? end : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(start + at + 1));
}

std::unexpected<core::ErrorPtr> fail(std::string_view problem, std::string_view text) {
  return core::fail_with<core::TextError>(std::string(problem) + " in " +
                                          without_user_information(text));
}

}  // namespace

std::expected<Url, core::ErrorPtr> Url::parse(std::string_view text) {
  Url url;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail("missing scheme", text);
  url.scheme = core::ascii::lowered(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https") {
    return core::fail_with<core::TextError>("unsupported scheme " + url.scheme);
  }
  std::string_view rest = text.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // Only the fragment is dropped; a query stays in the path.
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) {
    return fail("user information is not supported", text);
  }
  std::string_view port;
  // "[::1]:8080" gives host "::1" and port "8080". After "]" only an empty rest or ":port" is
  // allowed.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("bad IPv6 host", text);
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("bad port", text);
      port = after.substr(1);
    }
  } else {
    // rfind takes the last colon. Without one, substr(0, npos) keeps the whole authority as the
    // host.
    auto colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return fail("missing host", text);
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole port must be digits within 1–65535. "080" parses to 80 and is stored as "80".
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return fail("bad port", text);
    }
    url.port = std::to_string(value);
    // An explicit port equal to the scheme's default counts as default, so authority() leaves it
    // out.
    url.default_port = url.port == (url.scheme == "https" ? "443" : "80");
  } else {
    url.port = url.scheme == "https" ? "443" : "80";
  }
  url.path = path.empty() ? "/" : std::string(path);
  if (url.path.front() == '?') url.path.insert(0, "/");
  return url;
}

std::string Url::authority() const {
  // Any host holding ":" is taken to be IPv6 and bracketed again.
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!default_port) out += ":" + port;
  return out;
}

std::string Url::text() const { return scheme + "://" + authority() + path; }

}  // namespace aws
