// Credentials from the container credentials endpoint and from the instance
// metadata service.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "aws/credentials.h"
#include "aws/http.h"

namespace aws {

// The container credentials service's fixed address, to which
// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI is appended.
inline constexpr std::string_view kContainerCredentialsHost = "http://169.254.170.2";

// Checks an AWS_CONTAINER_CREDENTIALS_FULL_URI value: it must be an http or
// https URL whose host is a loopback address or a name that resolves to
// loopback addresses only (resolved now). Returns the reason it cannot be used,
// or none.
std::optional<std::string> check_full_uri(const std::string& uri);

// GETs the endpoint with "Accept: application/json" and, when set, the
// authorization token as "Authorization", and reads "AccessKeyId",
// "SecretAccessKey", "Token" and "Expiration". Errors have the code
// "CredentialsEndpointError". Safe for concurrent use.
class ContainerCredentialsProvider : public CredentialsProvider {
 public:
  ContainerCredentialsProvider(std::shared_ptr<HttpClient> http, std::string url,
                               std::string authorization)
      : http_(std::move(http)), url_(std::move(url)), authorization_(std::move(authorization)) {}

  std::expected<Credentials, core::ErrorPtr> retrieve(
      const std::shared_ptr<core::Context>& ctx) override;

  const std::string& url() const { return url_; }

 private:
  std::shared_ptr<HttpClient> http_;
  std::string url_;
  std::string authorization_;
};

// The instance metadata service (IMDSv2: a session token first, then the role
// name and its credentials). When `disabled`, every retrieve() fails without
// contacting anything. Safe for concurrent use.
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

// A source that always fails with `error`.
class FailingProvider : public CredentialsProvider {
 public:
  explicit FailingProvider(core::ErrorPtr error) : error_(std::move(error)) {}
  std::expected<Credentials, core::ErrorPtr> retrieve(
      const std::shared_ptr<core::Context>&) override {
    return std::unexpected(error_);
  }
  const core::ErrorPtr& error() const { return error_; }

 private:
  core::ErrorPtr error_;
};

}  // namespace aws
