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
#include "aws/settings.h"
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

// One STS endpoint. Errors: "RequestCanceled" when `ctx` ends, "RequestError"
// ("send request failed") when no reply comes, the service's own code and
// message with the status line for an error reply, "SerializationError" for a
// reply that cannot be read. Safe for concurrent use.
class StsClient {
 public:
  StsClient(std::shared_ptr<HttpClient> http, StsEndpoint endpoint)
      : http_(std::move(http)), endpoint_(std::move(endpoint)) {}

  std::expected<Credentials, core::ErrorPtr> assume_role(const std::shared_ptr<core::Context>& ctx,
                                                         const Credentials& signer,
                                                         const AssumeRoleRequest& request);

  std::expected<Credentials, core::ErrorPtr> assume_role_with_web_identity(
      const std::shared_ptr<core::Context>& ctx, const std::string& role_arn,
      const std::string& role_session_name, const std::string& token);

  const StsEndpoint& endpoint() const { return endpoint_; }

 private:
  std::expected<Credentials, core::ErrorPtr> call(const std::shared_ptr<core::Context>& ctx,
                                                  const std::string& action,
                                                  const std::string& body,
                                                  const Credentials* signer);

  std::shared_ptr<HttpClient> http_;
  StsEndpoint endpoint_;
};

// "application/x-www-form-urlencoded" encoding of one value.
std::string form_encode(std::string_view value);

}  // namespace aws
