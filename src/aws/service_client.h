// What every AWS service client shares: one call of an operation, made of
// attempts that are each signed afresh with Signature Version 4 (unless the
// operation is unsigned), sent, read by the service's own reply reader, sent
// again by the retry rules, and reported to client-side monitoring.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "aws/credentials.h"
#include "aws/http.h"
#include "aws/monitoring.h"
#include "core/context.h"
#include "core/error.h"

namespace aws {

class CredentialsCache;

// What a service's reader made of one reply.
struct ReplyReading {
  // Empty on success; otherwise the error that the reply stands for.
  std::expected<void, core::ErrorPtr> result;
  bool retryable = false;            // the attempt may be sent again
  bool throttled = false;            // the longer back-off of a throttled reply applies
  bool expired_credentials = false;  // held credentials are dropped before the next attempt
  std::optional<std::chrono::seconds> retry_after;  // added to the back-off
  // For monitoring: the reply's error code and message, and the client's own
  // code for a reply it could not read.
  std::string aws_code, aws_message, client_code;
};

// Reads one reply. `request_id` is the reply's "X-Amzn-Requestid" header, else
// its "X-Amz-Request-Id", else empty.
using ReplyReader =
    std::function<ReplyReading(const HttpResponse& reply, const std::string& request_id)>;

// Whose credentials sign the attempts: none (the request is sent unsigned),
// credentials the caller holds, or a cache asked at each attempt (whose
// credentials are dropped when a reply says they expired).
using Signer = std::variant<std::monostate, const Credentials*, CredentialsCache*>;

// Where a service is reached and how its requests are signed.
struct ServiceEndpoint {
  // The address, parsed once. When it cannot be used, every call fails with
  // "RequestError: send request failed" and this error as cause.
  std::expected<Url, core::ErrorPtr> url;
  std::string signing_region;  // also the region that monitoring reports
  std::string signing_name;    // e.g. "states", "sts"
};

// How a client's calls are made.
struct CallPolicy {
  int max_attempts = 1;    // the first attempt and the retries
  std::string service_id;  // monitoring's name of the service, e.g. "SFN"
  std::shared_ptr<Monitor> monitor = Monitor::none();
};

// One call: a POST to the endpoint's address.
struct CallRequest {
  std::string_view api;  // the operation's name, for monitoring
  std::string_view content_type;
  // Whether "Content-Length" is sent among the signed headers; otherwise the
  // HTTP layer adds it, unsigned.
  bool signed_content_length = false;
  std::string_view target;      // the "X-Amz-Target" header; not sent when empty
  std::string_view user_agent;  // sent unsigned after the signature; not sent when empty
  std::string body;
};

class ServiceClient {
 public:
  ServiceClient(std::shared_ptr<HttpClient> http, ServiceEndpoint endpoint, CallPolicy policy)
      : http_(std::move(http)), endpoint_(std::move(endpoint)), policy_(std::move(policy)) {}

  // Makes the call. Each attempt sends the headers Host, Content-Length (when
  // signed_content_length), Content-Type, X-Amz-Date (signed calls),
  // X-Amz-Target (when given), X-Amz-Security-Token (signed with a session
  // token), Authorization (signed calls) and User-Agent (when given), in this
  // order. Credentials from a cache are fetched before each signing; when 5
  // minutes or more pass between the start of a signing and its end, the bare
  // line "request expired, resigning" goes to standard output and the attempt
  // is signed again. The signing time comes from aws::clock.
  //
  // Errors: the endpoint's ("send request failed"); the signer's, unchanged and
  // never retried; "RequestCanceled" with the context's text as cause when
  // `ctx` ends before or during a send, or during a wait; "RequestError: send
  // request failed" with the HTTP layer's error as cause when no reply comes;
  // the reader's error for a reply. A failed attempt is sent again, up to
  // max_attempts in all, when no reply came and the retry rule for sends
  // allows it, or when the reader says so, after the back-off of
  // retry::delay(). The error of the last attempt is returned.
  //
  // Safe for concurrent use; `read` may be called once per attempt.
  std::expected<void, core::ErrorPtr> call(const std::shared_ptr<core::Context>& ctx,
                                           CallRequest request, Signer signer,
                                           const ReplyReader& read) const;

  // Reports a call that failed its checks before it reached call(): no
  // attempts, and the error's code and message as the client's own.
  void report_unsent(std::string_view api, const core::ErrorPtr& error) const;

  const ServiceEndpoint& endpoint() const { return endpoint_; }

 private:
  std::shared_ptr<HttpClient> http_;
  ServiceEndpoint endpoint_;
  CallPolicy policy_;
};

}  // namespace aws
