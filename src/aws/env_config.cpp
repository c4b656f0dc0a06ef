/*
 * Reads session settings from the environment into an EnvConfig, treating a variable that is set
 * but empty as unset. Paired names let a second spelling stand in when the first is absent; for
 * the region and profile that second name is read only when AWS_SDK_LOAD_CONFIG is on. Shared file
 * paths default to ~/.aws. Of the three settings with a fixed value set, the first bad one ends
 * the load with an EnvConfigError wrapping the variable's own error.
 */
#include "aws/env_config.h"

#include <cstdlib>

#include "core/ascii.h"

namespace aws {
namespace {

// Unset and empty both give "".
std::string env_or_empty(const char* name) { return env_value(name).value_or(""); }

// The first of the names that is set.
std::string env_first(const char* name, const char* fallback) {
  // Example: AWS_REGION unset, the switch on and AWS_DEFAULT_REGION "eu-west-1" give "eu-west-1";
  // a null fallback means no second name is tried.
  if (auto v = env_value(name)) return *v;
  return fallback ? env_or_empty(fallback) : "";
}

std::string default_shared_path(const char* file) {
  std::string dir = env_or_empty("HOME");
  // With HOME unset or empty the path is relative, ".aws/credentials", resolved against the
  // working directory.
  std::string path = dir.empty() ? ".aws/" : dir + "/.aws/";
  return path + file;
}

// The environment fails with `cause`, the faulty variable's error.
std::unexpected<core::ErrorPtr> env_fault(core::ErrorPtr cause) {
  return core::fail_with<EnvConfigError>(std::move(cause));
}

}  // namespace

std::string EnvValueError::text() const {
  // The cause's text is appended, so nested errors read as one chain.
  return "failed to load, " + variable_ + " from env config, " + cause_->text();
}

std::string EnvFlagError::text() const {
  return "invalid value for environment variable, " + variable_ + "=" + value_ +
         ", need true or false";
}

std::string EnvConfigError::text() const {
  return "failed to load environment config, " + cause_->text();
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so callers never see "".
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::expected<bool, core::ErrorPtr> parse_env_flag(std::string_view variable,
                                                   std::string_view value) {
  // Case is ignored: "TRUE" passes, "1" or "yes" fails.
  if (core::ascii::iequals(value, "true")) return true;
  if (core::ascii::iequals(value, "false")) return false;
  return core::fail_with<EnvFlagError>(std::string(variable), std::string(value));
}

std::expected<EnvConfig, core::ErrorPtr> load_env_config() {
  EnvConfig cfg;
  cfg.load_config = is_true_value(env_or_empty("AWS_SDK_LOAD_CONFIG"));

  Credentials creds;
  creds.access_key_id = env_first("AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY");
  creds.secret_access_key = env_first("AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY");
  creds.session_token = env_or_empty("AWS_SESSION_TOKEN");
  // A key id without a secret (or the reverse) drops the whole set, session token included.
  if (!creds.access_key_id.empty() && !creds.secret_access_key.empty()) {
    cfg.creds = std::move(creds);
  }

  cfg.role_arn = env_or_empty("AWS_ROLE_ARN");
  cfg.role_session_name = env_or_empty("AWS_ROLE_SESSION_NAME");
  cfg.web_identity_token_file = env_or_empty("AWS_WEB_IDENTITY_TOKEN_FILE");

  // Left as none when unset, so callers can tell unset from false.
  if (auto v = env_value("AWS_CSM_ENABLED")) cfg.csm_enabled = is_true_value(*v);
  cfg.csm_host = env_or_empty("AWS_CSM_HOST");
  cfg.csm_port = env_or_empty("AWS_CSM_PORT");
  cfg.csm_client_id = env_or_empty("AWS_CSM_CLIENT_ID");

  // Read after load_config, which decides whether the DEFAULT_ variant is consulted.
  cfg.region = env_first("AWS_REGION", cfg.load_config ? "AWS_DEFAULT_REGION" : nullptr);
  cfg.profile = env_first("AWS_PROFILE", cfg.load_config ? "AWS_DEFAULT_PROFILE" : nullptr);

  if (auto v = env_value("AWS_ENABLE_ENDPOINT_DISCOVERY")) {
    // Only the exact lowercase "false" disables; "False" or "0" count as enabled.
    cfg.enable_endpoint_discovery = *v != "false";
  }

  cfg.shared_credentials_file = env_or_empty("AWS_SHARED_CREDENTIALS_FILE");
  if (cfg.shared_credentials_file.empty()) {
    cfg.shared_credentials_file = default_shared_path("credentials");
  }
  cfg.config_file = env_or_empty("AWS_CONFIG_FILE");
  if (cfg.config_file.empty()) cfg.config_file = default_shared_path("config");

  cfg.ca_bundle = env_or_empty("AWS_CA_BUNDLE");

  // Checked in this order; the first bad value returns and later variables go unread.
  if (auto v = env_value("AWS_STS_REGIONAL_ENDPOINTS")) {
    auto parsed = parse_sts_endpoints(*v);
    if (!parsed) {
      return env_fault(
          core::make_error<EnvValueError>("AWS_STS_REGIONAL_ENDPOINTS", parsed.error()));
    }
    cfg.sts_regional_endpoints = *parsed;
  }
  if (auto v = env_value("AWS_S3_US_EAST_1_REGIONAL_ENDPOINT")) {
    auto parsed = parse_s3_us_east_1_endpoint(*v);
    if (!parsed) {
      return env_fault(
          core::make_error<EnvValueError>("AWS_S3_US_EAST_1_REGIONAL_ENDPOINT", parsed.error()));
    }
    cfg.s3_us_east_1_regional_endpoint = *parsed;
  }
  if (auto v = env_value("AWS_S3_USE_ARN_REGION")) {
    auto parsed = parse_env_flag("AWS_S3_USE_ARN_REGION", *v);
    // The flag's EnvFlagError is wrapped directly, without an EnvValueError layer, unlike the two
    // checks above.
    if (!parsed) return env_fault(parsed.error());
    cfg.s3_use_arn_region = *parsed;
  }
  return cfg;
}

}  // namespace aws
