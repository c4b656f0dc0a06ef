// What session creation reads from the environment, and the AWS client's own
// start-up logger.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "core/error.h"

namespace aws {

// An error given with a code, a message and an optional cause: "code: message",
// then a line feed, "caused by: " and the cause's text when there is one.
core::ErrorPtr config_error(std::string code, std::string message, core::ErrorPtr cause = nullptr);
// An error of a text alone.
core::ErrorPtr config_text_error(std::string text);

// The value of an environment variable; none when it is unset or empty.
std::optional<std::string> env_value(const char* name);

// True for exactly "1", "t", "T", "TRUE", "true" and "True".
bool is_true_value(std::string_view value);

// Where credential requests to AWS STS go.
enum class StsEndpoints { Unset, Legacy, Regional };

// Reads "legacy" or "regional" in any case; anything else gives the text
// "unable to resolve the value of STSRegionalEndpoint for <value>".
std::expected<StsEndpoints, std::string> parse_sts_endpoints(std::string_view value);
// Likewise for the S3 us-east-1 setting, which this system reads but does not use.
std::expected<bool, std::string> parse_s3_us_east_1_endpoint(std::string_view value);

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

// Reads the environment. Fails, with the text of the first faulty value, for
// AWS_STS_REGIONAL_ENDPOINTS, AWS_S3_US_EAST_1_REGIONAL_ENDPOINT and
// AWS_S3_USE_ARN_REGION values outside their sets.
std::expected<EnvConfig, core::ErrorPtr> load_env_config();

// Writes one line to standard output, preceded by the local date and time as
// the process-wide logger writes them ("YYYY/MM/DD hh:mm:ss "), in one write.
// Used only for the AWS client's own start-up lines. A failed write is ignored.
void client_log(std::string_view message);

// Why a file could not be read: the failed step and the system's reason, as
// "open <path>: <reason>" or "read <path>: <reason>".
struct FileError {
  bool opened = false;  // false: opening failed; true: reading failed
  std::string text;
};

// The whole content of the file at `path`.
std::expected<std::string, FileError> read_whole_file(const std::string& path);

// The time of day as a date-time of RFC 3339 ("2024-01-02T03:04:05Z", with an
// optional fraction and a "+hh:mm" offset); none when the text is not one.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace aws
