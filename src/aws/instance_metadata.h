// Credentials from the instance metadata service.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "aws/http.h"

namespace aws {

// The instance metadata service (IMDSv2: a session token first, then the role
// name and its credentials), each request limited to one second. When
// `disabled`, every retrieve() fails without contacting anything. Errors have
// the code "EC2RoleRequestError". Safe for concurrent use.
class InstanceMetadataProvider : public CredentialsProvider {
 public:
  // The service's default address, replaced by AWS_EC2_METADATA_SERVICE_ENDPOINT.
  static constexpr std::string_view kDefaultEndpoint = "http://169.254.169.254";

  InstanceMetadataProvider(std::shared_ptr<HttpClient> http, std::string endpoint, bool disabled)
      : http_(std::move(http)), endpoint_(std::move(endpoint)), disabled_(disabled) {}

  std::expected<Credentials, core::ErrorPtr> retrieve(
      const std::shared_ptr<core::Context>& ctx) override;

  const std::string& endpoint() const { return endpoint_; }
  bool disabled() const { return disabled_; }

 private:
  std::shared_ptr<HttpClient> http_;
  std::string endpoint_;
  bool disabled_;
};

}  // namespace aws
