/*
 * Checks full-URI endpoints and fetches container credentials. check_full_uri parses the URL,
 * resolves its host, and accepts it only when every resolved address is loopback. The provider
 * parses its URL on each retrieve and sends a GET through the shared HttpClient. It decodes the
 * JSON body even for error replies, to get their Code and Message, and it requires a key pair and
 * a well-formed expiration before returning credentials.
 */
#include "aws/container_credentials.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "aws/credentials_document.h"
#include "aws/error.h"
#include "aws/expiration.h"

namespace aws {
namespace {

bool is_loopback(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

core::ErrorPtr endpoint_error(std::string message, core::ErrorPtr cause = nullptr) {
  return std::make_shared<ClientError>("CredentialsEndpointError", std::move(message),
                                       std::move(cause));
}

}  // namespace

std::string FullUriError::text() const {
  switch (problem_) {
    case Problem::InvalidUrl:
      return "invalid URL, " + detail_;
    case Problem::NoHost:
      return "unable to parse host from local HTTP cred provider URL";
    case Problem::Unresolved:
      return "failed to resolve host \"" + host_ + "\", " + detail_;
    case Problem::NotLoopback:
      break;
  }
  // NotLoopback reaches this shared return by breaking out of the switch, and so does any value
  // outside the listed problems.
  return "invalid endpoint host, \"" + host_ + "\", only loopback hosts are allowed.";
}

std::expected<void, core::ErrorPtr> check_full_uri(const std::string& uri) {
  using Problem = FullUriError::Problem;
  auto url = Url::parse(uri);
  if (!url) return core::fail_with<FullUriError>(Problem::InvalidUrl, "", url.error()->text());
  if (url->host.empty()) return core::fail_with<FullUriError>(Problem::NoHost, "");
  addrinfo hints{};
  // Hinting a socket type keeps getaddrinfo from listing each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(url->host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return core::fail_with<FullUriError>(Problem::Unresolved, url->host, ::gai_strerror(rc));
  }
  bool loopback = true;
  // Every address must be loopback, so a name that resolves to both a loopback and another address
  // is rejected.
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (!is_loopback(a->ai_addr)) loopback = false;
  }
  ::freeaddrinfo(found);
  if (!loopback) return core::fail_with<FullUriError>(Problem::NotLoopback, url->host);
  return {};
}

std::expected<Credentials, core::ErrorPtr> ContainerCredentialsProvider::retrieve(
    const std::shared_ptr<core::Context>& ctx) {
  auto url = Url::parse(url_);
  // The URL is parsed on every call, so a bad stored URL makes every retrieve fail the same way.
  if (!url) return std::unexpected(endpoint_error("invalid URL, " + url.error()->text()));
  HttpRequest req;
  req.url = *url;
  req.headers = {{"Accept", "application/json"}};
  if (!authorization_.empty()) req.headers.emplace_back("Authorization", authorization_);
  auto reply = http_->send(ctx, req);
  if (!reply) {
    // An ended context is reported as a cancellation, not as an endpoint error.
    if (ctx->done()) return std::unexpected(request_canceled(ctx->err()));
    return std::unexpected(
        endpoint_error("failed to load credentials", send_request_failed(reply.error())));
  }
  // A body that does not parse becomes an empty document, so a non-JSON error reply gets the code
  // "ErrorResponse" and an empty message.
  auto doc = CredentialsDocument::parse(reply->body).value_or(CredentialsDocument{});
  // Any status outside 200–299 fails, even when the body holds credentials.
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(endpoint_error(
        "failed to load credentials",
        std::make_shared<RequestFailure>(doc.Code.empty() ? "ErrorResponse" : doc.Code, doc.Message,
                                         reply->status, "")));
  }
  Credentials creds{std::move(doc.AccessKeyId), std::move(doc.SecretAccessKey),
                    std::move(doc.Token), std::nullopt};
  // The session token may be empty, but both key parts are required; a body of "{}" fails here.
  if (creds.access_key_id.empty() || creds.secret_access_key.empty()) {
    return std::unexpected(endpoint_error("failed to decode credentials"));
  }
  // Without an Expiration, the credentials have no expiry.
  if (!doc.Expiration.empty()) {
    auto expires = parse_expiration(doc.Expiration);
    if (!expires) return std::unexpected(endpoint_error("failed to decode credentials"));
    creds.expires = *expires;
  }
  return creds;
}

}  // namespace aws
