// What session creation reads from the environment.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "aws/setting_values.h"
#include "core/error.h"

namespace aws {

// The value of an environment variable; none when it is unset or empty.
std::optional<std::string> env_value(const char* name);

// The environment as session creation reads it, in this order.
struct EnvConfig {
  bool load_config = false;  // AWS_SDK_LOAD_CONFIG
  // AWS_ACCESS_KEY_ID (else AWS_ACCESS_KEY), AWS_SECRET_ACCESS_KEY (else
  // AWS_SECRET_KEY), AWS_SESSION_TOKEN; kept only when key id and secret are set.
  std::optional<Credentials> creds;
  std::string role_arn;                 // AWS_ROLE_ARN
  std::string role_session_name;        // AWS_ROLE_SESSION_NAME
  std::string web_identity_token_file;  // AWS_WEB_IDENTITY_TOKEN_FILE
  std::optional<bool> csm_enabled;      // AWS_CSM_ENABLED; none when unset
  std::string csm_host, csm_port, csm_client_id;
  std::string region;   // AWS_REGION (with the switch on, else AWS_DEFAULT_REGION)
  std::string profile;  // AWS_PROFILE (with the switch on, else AWS_DEFAULT_PROFILE)
  std::optional<bool> enable_endpoint_discovery;
  std::string shared_credentials_file;  // default ~/.aws/credentials
  std::string config_file;              // default ~/.aws/config
  std::string ca_bundle;                // AWS_CA_BUNDLE: a path
  StsEndpoints sts_regional_endpoints = StsEndpoints::Unset;
  std::optional<bool> s3_us_east_1_regional_endpoint;
  std::optional<bool> s3_use_arn_region;
};

// A variable whose value is outside its set: "failed to load, <variable> from
// env config, " and the value's own error.
class EnvValueError final : public core::Error {
 public:
  EnvValueError(std::string variable, core::ErrorPtr cause)
      : variable_(std::move(variable)), cause_(std::move(cause)) {}
  std::string text() const override;
  const std::string& variable() const { return variable_; }
  const core::ErrorPtr& cause() const { return cause_; }

 private:
  std::string variable_;
  core::ErrorPtr cause_;
};

// A variable that must be "true" or "false" (in any case): "invalid value for
// environment variable, <variable>=<value>, need true or false".
class EnvFlagError final : public core::Error {
 public:
  EnvFlagError(std::string variable, std::string value)
      : variable_(std::move(variable)), value_(std::move(value)) {}
  std::string text() const override;
  const std::string& variable() const { return variable_; }
  const std::string& value() const { return value_; }

 private:
  std::string variable_;
  std::string value_;
};

// The environment could not be read: "failed to load environment config, "
// and the faulty variable's error.
class EnvConfigError final : public core::Error {
 public:
  explicit EnvConfigError(core::ErrorPtr cause) : cause_(std::move(cause)) {}
  std::string text() const override;
  const core::ErrorPtr& cause() const { return cause_; }

 private:
  core::ErrorPtr cause_;
};

// Reads `value` of `variable` as "true" or "false" in any case; anything else
// fails with an EnvFlagError.
std::expected<bool, core::ErrorPtr> parse_env_flag(std::string_view variable,
                                                   std::string_view value);

// Reads the environment. Fails with an EnvConfigError for the first of
// AWS_STS_REGIONAL_ENDPOINTS, AWS_S3_US_EAST_1_REGIONAL_ENDPOINT and
// AWS_S3_USE_ARN_REGION whose value is outside its set.
std::expected<EnvConfig, core::ErrorPtr> load_env_config();

}  // namespace aws
