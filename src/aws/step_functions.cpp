/*
 * Builds a client that sends StartExecution calls to Step Functions. The constructor works out the
 * endpoint, the HTTP client and the call policy once from the session's settings, and keeps them
 * in Impl together with a credentials cache. Each StartExecution checks the region and then the
 * request before anything is sent, and reports either failure through report_unsent. It then
 * passes the JSON body, the target header and a fresh user agent to ServiceClient::call, whose
 * reply callback fills the output. Every call on one client uses the same Impl, so the HTTP client
 * and cached credentials are shared.
 */
#include "aws/step_functions.h"

#include <cstdlib>
#include <string_view>

#include "aws/credentials_cache.h"
#include "aws/endpoints.h"
#include "aws/error.h"
#include "aws/http.h"
#include "aws/retry.h"
#include "aws/service_client.h"
#include "aws/sfn_reply.h"

namespace aws {
namespace {

// kSigningName is both the signing name and the key for the regional endpoint lookup. kTarget and
// kContentType are sent as the X-Amz-Target and Content-Type headers, which the tests compare
// exactly.
constexpr std::string_view kServiceId = "SFN";
constexpr std::string_view kSigningName = "states";
constexpr std::string_view kOperation = "StartExecution";
constexpr std::string_view kTarget = "AWSStepFunctions.StartExecution";
constexpr std::string_view kContentType = "application/x-amz-json-1.0";
constexpr std::string_view kClientName = "sfn-trigger-aws-client/1.0.0";

// "<client>/<version> (gcc<version>; linux; amd64)", then " exec-env/<env>"
// when AWS_EXECUTION_ENV is set.
std::string user_agent() {
  std::string agent(kClientName);
  // __VERSION__ is a string literal from the compiler, so it joins the text by literal
  // concatenation. The platform words are fixed text and are not detected at run time.
  agent += " (gcc" __VERSION__ "; linux; amd64)";
  // The variable is read on every call, so setting or unsetting it between calls changes the next
  // request's header.
  const char* env = std::getenv("AWS_EXECUTION_ENV");
  // An empty value counts as unset, so a bare " exec-env/" suffix is never added.
  if (env && *env) {
    agent += " exec-env/";
    agent += env;
  }
  return agent;
}

// The session's endpoint override, else the table's endpoint for the region.
std::expected<Url, core::ErrorPtr> endpoint_url(const Settings& settings) {
  // The SFN-specific override wins over the general one, and an empty string means unset.
  std::string url =
      !settings.endpoint_url_sfn.empty() ? settings.endpoint_url_sfn : settings.endpoint_url;
  if (!url.empty()) {
    if (url.find("://") == std::string::npos) url = "https://" + url;
  } else if (settings.region) {
    url = regional_endpoint(kSigningName, *settings.region);
  } else {
    // No call gets this far: without a region each fails first on that.
    return core::fail_with<core::TextError>("invalid endpoint: ");
  }
  auto parsed = Url::parse(url);
  if (!parsed) {
    return core::fail_with<core::TextError>("invalid endpoint: " + parsed.error()->text());
  }
  return std::move(*parsed);
}

std::shared_ptr<HttpClient> http_of(const Settings& settings) {
  if (settings.http) return settings.http;
  return std::make_shared<HttpClient>(HttpOptions{settings.ca_bundle_pem});
}

}  // namespace

struct StepFunctionsClient::Impl {
  std::optional<std::string> region;
  CredentialsCache credentials;
  ServiceClient service;

  // The endpoint result, error included, goes into ServiceEndpoint as is rather than being checked
  // here. A missing region gives an empty signing region, but StartExecution refuses those calls
  // before sending.
  explicit Impl(const Settings& settings)
      : region(settings.region),
        credentials(settings.credentials),
        service(http_of(settings),
                ServiceEndpoint{endpoint_url(settings), settings.region.value_or(""),
                                std::string(kSigningName)},
                CallPolicy{retry::kMaxAttempts, std::string(kServiceId),
                           settings.monitor ? settings.monitor : Monitor::none()}) {}
};

// Only the session's settings are read; the session pointer is not kept and must not be null.
StepFunctionsClient::StepFunctionsClient(std::shared_ptr<Session> session)
    : impl_(std::make_unique<Impl>(session->settings())) {}

StepFunctionsClient::~StepFunctionsClient() = default;

std::expected<StartExecutionOutput, core::ErrorPtr> StepFunctionsClient::StartExecution(
    const std::shared_ptr<core::Context>& ctx, const StartExecutionInput& request) {
  // The region is checked before validation, so a call with no region and an empty ARN reports
  // MissingRegion.
  if (!impl_->region) {
    auto missing =
        core::make_error<ClientError>("MissingRegion", "could not find region configuration");
    impl_->service.report_unsent(kOperation, missing);
    return std::unexpected(std::move(missing));
  }
  if (auto valid = validate(request); !valid) {
    impl_->service.report_unsent(kOperation, valid.error());
    return std::unexpected(valid.error());
  }
  // The agent is rebuilt for each call so that it reflects the current AWS_EXECUTION_ENV.
  const std::string agent = user_agent();
  StartExecutionOutput out;
  // out is captured by reference and filled by the reply callback. The callback runs inside call,
  // which returns before out is.
  auto sent = impl_->service.call(ctx,
                                  CallRequest{.api = kOperation,
                                              .content_type = kContentType,
                                              .signed_content_length = true,
                                              .target = kTarget,
                                              .user_agent = agent,
                                              .body = request_body(request)},
                                  &impl_->credentials,
                                  [&out](const HttpResponse& reply, const std::string& request_id) {
                                    return read_start_execution_reply(reply, request_id, out);
                                  });
  // On success out may still have no executionArn, when the reply body does not carry one.
  if (!sent) return std::unexpected(sent.error());
  return out;
}

}  // namespace aws
