#include "aws/step_functions.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "aws/clock.h"
#include "aws/credentials_cache.h"
#include "aws/endpoints.h"
#include "aws/error.h"
#include "aws/http.h"
#include "aws/retry.h"
#include "aws/sigv4.h"
#include "json/reader.h"
#include "json/record.h"
#include "log/log.h"

namespace aws {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kServiceId = "SFN";
constexpr std::string_view kSigningName = "states";
constexpr std::string_view kOperation = "StartExecution";
constexpr std::string_view kTarget = "AWSStepFunctions.StartExecution";
constexpr std::string_view kContentType = "application/x-amz-json-1.0";
constexpr std::string_view kClientName = "sfn-trigger-aws-client/1.0.0";
// A signature older than this when its request is about to be sent is made again.
constexpr auto kSignatureLifetime = 5min;

// "<client>/<version> (gcc<version>; linux; amd64)", then " exec-env/<env>"
// when AWS_EXECUTION_ENV is set.
std::string user_agent() {
  std::string agent(kClientName);
  agent += " (gcc" __VERSION__ "; linux; amd64)";
  const char* env = std::getenv("AWS_EXECUTION_ENV");
  if (env && *env) {
    agent += " exec-env/";
    agent += env;
  }
  return agent;
}

// The request body's own string escaping: quote and backslash escaped; \b,
// \t, \n, \f, \r; other bytes below 0x20 as \u00XX; every other byte as is.
void append_body_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

std::string request_body(const StartExecutionInput& request) {
  std::string body;
  body.reserve(64 + (request.input ? request.input->size() + request.input->size() / 8 : 0) +
               (request.stateMachineArn ? request.stateMachineArn->size() : 0));
  body.push_back('{');
  auto member = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    if (body.size() > 1) body.push_back(',');
    body.push_back('"');
    body += key;
    body += "\":";
    append_body_string(body, *value);
  };
  member("input", request.input);
  member("name", request.name);
  member("stateMachineArn", request.stateMachineArn);
  body.push_back('}');
  return body;
}

// The request's own rules; null when it passes.
core::ErrorPtr validate(const StartExecutionInput& request) {
  std::string problems;
  int count = 0;
  if (request.name && request.name->empty()) {
    problems += "- minimum field size of 1, StartExecutionInput.Name.\n";
    ++count;
  }
  if (!request.stateMachineArn) {
    problems += "- missing required field, StartExecutionInput.StateMachineArn.\n";
    ++count;
  } else if (request.stateMachineArn->empty()) {
    problems += "- minimum field size of 1, StartExecutionInput.StateMachineArn.\n";
    ++count;
  }
  if (count == 0) return nullptr;
  return std::make_shared<const ClientError>(
      "InvalidParameter", std::to_string(count) + " validation error(s) found.\n" + problems);
}

// The parts of a successful reply that the client reads.
struct ReplyBody {
  std::optional<std::string> executionArn;
  json::RawValue startDate;  // a number of seconds or a date-time text
  static constexpr std::string_view type_name = "StartExecutionOutput";
  static constexpr auto fields = std::tuple{json::field("executionArn", &ReplyBody::executionArn),
                                            json::field("startDate", &ReplyBody::startDate)};
};

// The JSON error body of the service.
struct ErrorBody {
  std::string type;
  std::string message;
  std::string resourceName;
  static constexpr std::string_view type_name = "ErrorBody";
  static constexpr auto fields = std::tuple{json::field("__type", &ErrorBody::type),
                                            json::field("message", &ErrorBody::message),
                                            json::field("resourceName", &ErrorBody::resourceName)};
};

// Why "startDate" cannot be read, or empty when it can.
std::string start_date_problem(const json::RawValue& raw) {
  if (raw.text.empty()) return {};
  const char c = raw.text.front();
  if (c == '-' || (c >= '0' && c <= '9')) return {};
  if (c == '"') {
    auto parsed = json::parse_date_time(raw.text);
    return parsed ? std::string() : parsed.error()->text();
  }
  std::string_view kind = c == '{' ? "object" : c == '[' ? "array" : "bool";
  return "json: cannot unmarshal " + std::string(kind) +
         " into field StartExecutionOutput.startDate of type DateTime";
}

// `hexdump -C` lines: offset, 16 bytes in hex, and their printable form.
std::string hex_dump(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t line = 0; line < data.size(); line += 16) {
    if (line > 0) out.push_back('\n');
    char offset[24];
    std::snprintf(offset, sizeof offset, "%08zx", line);
    out += offset;
    out += "  ";
    std::string text;
    for (std::size_t i = 0; i < 16; ++i) {
      if (i == 8) out.push_back(' ');
      if (line + i < data.size()) {
        const auto b = static_cast<unsigned char>(data[line + i]);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
        out.push_back(' ');
        text.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
      } else {
        out += "   ";
      }
    }
    out += " |" + text + "|";
  }
  return out;
}

// The outcome of one attempt and what it means for the next.
struct Outcome {
  std::expected<StartExecutionOutput, core::ErrorPtr> result;
  bool retryable = false;
  bool throttled = false;
  bool drop_credentials = false;
  std::optional<std::chrono::seconds> retry_after;
  // For monitoring.
  std::optional<int> status;
  std::string aws_code, aws_message, client_code, client_message;
  std::string amzn_request_id, amz_request_id, amz_id_2;
};

Outcome failure(core::ErrorPtr error) {
  Outcome o{std::unexpected(std::move(error))};
  return o;
}

std::shared_ptr<const RequestFailure> serialization_error(std::string message, int status,
                                                          const std::string& request_id,
                                                          core::ErrorPtr cause) {
  return std::make_shared<const RequestFailure>("SerializationError", std::move(message), status,
                                                request_id, std::move(cause));
}

Outcome read_success(const HttpResponse& reply, const std::string& request_id) {
  Outcome o{StartExecutionOutput{}};
  if (reply.body.empty()) return o;
  std::string problem;
  auto parsed = json::read<ReplyBody>(reply.body);
  if (!parsed) {
    problem = parsed.error()->text();
  } else if (*parsed) {
    problem = start_date_problem((*parsed)->startDate);
    if (problem.empty()) o.result->executionArn = std::move((*parsed)->executionArn);
  }
  if (!problem.empty()) {
    o.result = std::unexpected(
        serialization_error("failed decoding JSON RPC response", reply.status, request_id,
                            std::make_shared<const core::TextError>(problem)));
    o.retryable = true;
    o.client_code = "SerializationError";
  }
  return o;
}

Outcome read_error(const HttpResponse& reply, const std::string& request_id) {
  const int status = reply.status;
  Outcome o = failure(nullptr);
  o.throttled = retry::is_throttle_status(status);
  if (reply.body.empty()) {
    o.result = std::unexpected(serialization_error(
        "failed to unmarshal response error", status, request_id,
        std::make_shared<const ClientError>("UnmarshalError", "error message missing")));
    o.retryable = retry::is_retryable_status(status);
    o.client_code = "SerializationError";
  } else if (auto parsed = json::read<ErrorBody>(reply.body); !parsed) {
    auto cause = std::make_shared<const ClientError>(
        "UnmarshalError", "failed decoding error message\n\t" + hex_dump(reply.body),
        std::make_shared<const core::TextError>(parsed.error()->text()));
    o.result = std::unexpected(serialization_error("failed to unmarshal response error", status,
                                                   request_id, std::move(cause)));
    o.retryable = true;
    o.client_code = "SerializationError";
  } else {
    ErrorBody body = parsed->value_or(ErrorBody{});
    std::string code = body.type;
    if (auto hash = code.find('#'); hash != std::string::npos) code.erase(0, hash + 1);
    o.aws_code = code;
    o.aws_message = body.message;
    if (is_modelled_exception(code)) {
      o.result = std::unexpected(std::make_shared<const ServiceException>(
          code, body.message, status, request_id, body.resourceName));
      o.retryable = retry::is_retryable_status(status);
    } else {
      o.throttled = o.throttled || retry::is_throttle_code(code);
      o.drop_credentials = retry::is_expired_credentials_code(code);
      o.retryable = retry::is_retryable_status(status) || retry::is_throttle_code(code) ||
                    retry::is_timeout_code(code) || o.drop_credentials;
      o.result = std::unexpected(
          std::make_shared<const RequestFailure>(code, body.message, status, request_id));
    }
  }
  if (o.throttled && (status == 429 || status == 503)) {
    o.retry_after = retry::parse_retry_after(reply.header("Retry-After"));
  }
  return o;
}

Outcome read_reply(const HttpResponse& reply) {
  std::string request_id(reply.header("X-Amzn-Requestid"));
  if (request_id.empty()) request_id = reply.header("X-Amz-Request-Id");
  Outcome o = reply.status >= 200 && reply.status < 300 ? read_success(reply, request_id)
                                                        : read_error(reply, request_id);
  o.status = reply.status;
  o.amzn_request_id = reply.header("X-Amzn-Requestid");
  o.amz_request_id = reply.header("X-Amz-Request-Id");
  o.amz_id_2 = reply.header("X-Amz-Id-2");
  return o;
}

// Whether a send that got no reply is tried again.
bool retry_send_failure(const HttpError& e) {
  const std::string text = e.text();
  if (text.find("connection refused") != std::string::npos) return true;
  if (e.step() == HttpError::Step::Dial || e.temporary() || !e.network()) return true;
  if (text.find("connection reset") != std::string::npos &&
      text.find("read: connection reset") == std::string::npos) {
    return true;
  }
  return text.find("broken pipe") != std::string::npos;
}

}  // namespace

struct StepFunctionsClient::Impl {
  std::shared_ptr<Session> session;
  std::optional<std::string> region;
  std::expected<Url, core::ErrorPtr> endpoint = std::unexpected(nullptr);
  CredentialsCache credentials;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<Monitor> monitor;

  explicit Impl(std::shared_ptr<Session> s)
      : session(std::move(s)),
        region(session->settings().region),
        credentials(session->settings().credentials),
        http(session->settings().http
                 ? session->settings().http
                 : std::make_shared<HttpClient>(HttpOptions{session->settings().ca_bundle_pem})),
        monitor(session->settings().monitor ? session->settings().monitor : Monitor::none()) {
    const Settings& settings = session->settings();
    std::string url =
        !settings.endpoint_url_sfn.empty() ? settings.endpoint_url_sfn : settings.endpoint_url;
    if (!url.empty()) {
      if (url.find("://") == std::string::npos) url = "https://" + url;
      endpoint = Url::parse(url);
    } else if (region) {
      endpoint = Url::parse(regional_endpoint(kSigningName, *region));
    }
  }

  Outcome attempt(const std::shared_ptr<core::Context>& ctx, HttpRequest& request,
                  const std::string& payload_hash, const std::string& agent,
                  ApiCallAttemptMetrics* metrics);
  std::expected<StartExecutionOutput, core::ErrorPtr> call(
      const std::shared_ptr<core::Context>& ctx, const StartExecutionInput& request,
      ApiCallMetrics* metrics);
};

// Signs `request` (method, address and body set) afresh and sends it once.
Outcome StepFunctionsClient::Impl::attempt(const std::shared_ptr<core::Context>& ctx,
                                           HttpRequest& request, const std::string& payload_hash,
                                           const std::string& agent,
                                           ApiCallAttemptMetrics* metrics) {
  const std::string length = std::to_string(request.body.size());
  for (;;) {
    const auto signing_started = clock::now();
    auto creds = credentials.get(ctx);
    if (!creds) return failure(creds.error());
    request.headers.clear();
    request.headers.reserve(8);
    request.headers.emplace_back("Host", request.url.authority());
    request.headers.emplace_back("Content-Length", length);
    request.headers.emplace_back("Content-Type", kContentType);
    request.headers.emplace_back("X-Amz-Date", sigv4::amz_date(signing_started));
    request.headers.emplace_back("X-Amz-Target", kTarget);
    if (!creds->session_token.empty()) {
      request.headers.emplace_back("X-Amz-Security-Token", creds->session_token);
    }
    std::string_view target = request.url.path;
    auto question = target.find('?');
    sigv4::Request to_sign{
        "POST", target.substr(0, question),
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1),
        &request.headers, payload_hash};
    auto signature = sigv4::sign(to_sign, *creds, {*region, kSigningName}, signing_started);
    if (clock::now() - signing_started >= kSignatureLifetime) {
      logger::write_bare(STDOUT_FILENO, "request expired, resigning\n");
      continue;
    }
    request.headers.emplace_back("Authorization", std::move(signature.authorization));
    request.headers.emplace_back("User-Agent", agent);
    if (metrics) {
      metrics->access_key = creds->access_key_id;
      metrics->has_session_token = !creds->session_token.empty();
    }
    break;
  }
  if (ctx->done()) return failure(request_canceled(ctx->err()));

  auto reply = http->send(ctx, request);
  if (!reply) {
    const auto& e = static_cast<const HttpError&>(*reply.error());
    if (e.step() == HttpError::Step::Canceled) return failure(request_canceled(e.text()));
    Outcome o = failure(
        std::make_shared<const ClientError>("RequestError", "send request failed", reply.error()));
    o.retryable = retry_send_failure(e);
    o.client_code = "RequestError";
    o.client_message = e.text();
    return o;
  }
  return read_reply(*reply);
}

std::expected<StartExecutionOutput, core::ErrorPtr> StepFunctionsClient::Impl::call(
    const std::shared_ptr<core::Context>& ctx, const StartExecutionInput& request,
    ApiCallMetrics* call_metrics) {
  if (!region) {
    return std::unexpected(std::make_shared<const ClientError>(
        "MissingRegion", "could not find region configuration"));
  }
  if (auto invalid = validate(request)) return std::unexpected(std::move(invalid));
  if (!endpoint) {
    return std::unexpected(std::make_shared<const ClientError>(
        "RequestError", "send request failed",
        std::make_shared<const core::TextError>("invalid endpoint: " + endpoint.error()->text())));
  }
  HttpRequest http_request;
  http_request.method = "POST";
  http_request.url = *endpoint;
  http_request.body = request_body(request);
  const std::string payload_hash = sigv4::sha256_hex(http_request.body);
  const std::string agent = user_agent();
  const bool monitoring = monitor->enabled();

  for (int retries = 0;; ++retries) {
    std::optional<ApiCallAttemptMetrics> metrics;
    if (monitoring) {
      metrics.emplace();
      metrics->service = kServiceId;
      metrics->api = kOperation;
      metrics->region = *region;
      metrics->started = std::chrono::system_clock::now();
      metrics->fqdn = endpoint->host;
      metrics->user_agent = agent;
    }
    Outcome o = attempt(ctx, http_request, payload_hash, agent, metrics ? &*metrics : nullptr);
    const bool last = o.result || !o.retryable || retries + 1 >= retry::kMaxAttempts;
    if (call_metrics) {
      call_metrics->attempt_count = retries + 1;
      call_metrics->final_http_status = o.status;
      call_metrics->final_aws_exception = o.aws_code;
      call_metrics->final_aws_exception_message = o.aws_message;
      call_metrics->final_sdk_exception = o.client_code;
      call_metrics->final_sdk_exception_message = o.client_message;
      call_metrics->max_retries_exceeded = !o.result && o.retryable && last;
    }
    if (metrics) {
      metrics->latency = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now() - metrics->started);
      metrics->http_status = o.status;
      metrics->aws_exception = o.aws_code;
      metrics->aws_exception_message = o.aws_message;
      metrics->sdk_exception = o.client_code;
      metrics->sdk_exception_message = o.client_message;
      metrics->x_amzn_request_id = o.amzn_request_id;
      metrics->x_amz_request_id = o.amz_request_id;
      metrics->x_amz_id_2 = o.amz_id_2;
      monitor->attempt(*metrics);
    }
    if (o.drop_credentials) credentials.expire();
    if (last) return std::move(o.result);
    if (!ctx->sleep_for(retry::delay(retries, o.throttled, o.retry_after))) {
      return std::unexpected(request_canceled(ctx->err()));
    }
  }
}

StepFunctionsClient::StepFunctionsClient(std::shared_ptr<Session> session)
    : impl_(std::make_unique<Impl>(std::move(session))) {}

StepFunctionsClient::~StepFunctionsClient() = default;

std::expected<StartExecutionOutput, core::ErrorPtr> StepFunctionsClient::StartExecution(
    const std::shared_ptr<core::Context>& ctx, const StartExecutionInput& request) {
  if (!impl_->monitor->enabled()) return impl_->call(ctx, request, nullptr);
  ApiCallMetrics metrics;
  metrics.service = kServiceId;
  metrics.api = kOperation;
  metrics.region = impl_->region.value_or("");
  metrics.started = std::chrono::system_clock::now();
  auto result = impl_->call(ctx, request, &metrics);
  metrics.latency = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now() - metrics.started);
  if (!result && metrics.attempt_count == 0) {
    if (auto* e = dynamic_cast<const Error*>(result.error().get())) {
      metrics.final_sdk_exception = e->code();
      metrics.final_sdk_exception_message = e->message();
    }
  }
  impl_->monitor->call(metrics);
  return result;
}

}  // namespace aws
