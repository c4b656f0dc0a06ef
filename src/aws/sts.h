// AWS Security Token Service: the two actions that give role credentials,
// AssumeRole (signed) and AssumeRoleWithWebIdentity (unsigned), over the query
// protocol with XML replies.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "aws/credentials.h"
#include "aws/http.h"
#include "aws/service_client.h"
#include "aws/setting_values.h"
#include "core/context.h"
#include "core/error.h"

namespace aws {

// The STS endpoint for `region`: the global endpoint "https://sts.amazonaws.com"
// (signed for us-east-1) in legacy mode for the regions that have always used
// it and when there is no region, else the region's own endpoint. `override_url`
// (AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL) replaces the address when set.
struct StsEndpoint {
  std::string url;
  std::string signing_region;
};
StsEndpoint sts_endpoint(const std::optional<std::string>& region, StsEndpoints mode,
                         const std::string& override_url);

struct AssumeRoleRequest {
  std::string role_arn;
  std::string role_session_name;
  std::string external_id;  // empty: not sent
  std::chrono::seconds duration{900};
};

// One STS endpoint; each call is one attempt, never sent again, and not
// reported to monitoring. Errors: "RequestError" ("send request failed") for
// an address that cannot be used or when no reply comes, "RequestCanceled"
// when `ctx` ends, the service's own code and message with the status line for
// an error reply (read_sts_reply), "SerializationError" for a reply that cannot
// be read. Safe for concurrent use.
class StsClient {
 public:
  StsClient(std::shared_ptr<HttpClient> http, StsEndpoint endpoint);

  std::expected<Credentials, core::ErrorPtr> assume_role(const std::shared_ptr<core::Context>& ctx,
                                                         const Credentials& signer,
                                                         const AssumeRoleRequest& request);

  std::expected<Credentials, core::ErrorPtr> assume_role_with_web_identity(
      const std::shared_ptr<core::Context>& ctx, const std::string& role_arn,
      const std::string& role_session_name, const std::string& token);

  const StsEndpoint& endpoint() const { return endpoint_; }

 private:
  std::expected<Credentials, core::ErrorPtr> call(const std::shared_ptr<core::Context>& ctx,
                                                  std::string_view action, std::string body,
                                                  Signer signer);

  StsEndpoint endpoint_;
  ServiceClient service_;
};

// "application/x-www-form-urlencoded" encoding of one value, as AWS query
// requests write it: sigv4::append_encoded() without keeping "/" (a blank
// becomes "%20").
std::string form_encode(std::string_view value);

// Reads the reply to `action` (query protocol, XML). Status 200 to 299: the
// credentials of <action>Response/<action>Result/Credentials, which must hold
// AccessKeyId, SecretAccessKey and an RFC 3339 Expiration, else
// "SerializationError: failed decoding Query response". Any other status:
// ErrorResponse/Error's Code and Message as a RequestFailure, whose request id
// falls back to the body's RequestId; else "SerializationError: failed to
// unmarshal error message". Every error carries the status line; none is sent
// again.
ReplyReading read_sts_reply(const HttpResponse& reply, const std::string& request_id,
                            std::string_view action, Credentials& out);

}  // namespace aws
