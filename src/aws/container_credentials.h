// Credentials from the container credentials endpoint.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "aws/http.h"
#include "core/error.h"

namespace aws {

// The container credentials service's fixed address, to which
// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI is appended.
inline constexpr std::string_view kContainerCredentialsHost = "http://169.254.170.2";

// Why an AWS_CONTAINER_CREDENTIALS_FULL_URI value cannot be used. Its text is
// the reason alone, e.g. `invalid endpoint host, "10.0.0.1", only loopback
// hosts are allowed.`
class FullUriError final : public core::Error {
 public:
  enum class Problem {
    InvalidUrl,   // not an http or https URL; `detail` says why
    NoHost,       // a URL without a host
    Unresolved,   // the host cannot be resolved; `detail` is the resolver's reason
    NotLoopback,  // the host is, or resolves to, an address outside loopback
  };
  FullUriError(Problem problem, std::string host, std::string detail = {})
      : problem_(problem), host_(std::move(host)), detail_(std::move(detail)) {}
  std::string text() const override;
  Problem problem() const { return problem_; }
  const std::string& host() const { return host_; }
  const std::string& detail() const { return detail_; }

 private:
  Problem problem_;
  std::string host_;
  std::string detail_;
};

// Checks an AWS_CONTAINER_CREDENTIALS_FULL_URI value: it must be an http or
// https URL whose host is a loopback address or a name that resolves to
// loopback addresses only (resolved now). Fails with a FullUriError.
std::expected<void, core::ErrorPtr> check_full_uri(const std::string& uri);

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

}  // namespace aws
