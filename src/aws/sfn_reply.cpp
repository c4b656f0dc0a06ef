/*
 * Turns one HTTP reply to StartExecution into a ReplyReading. read_start_execution_reply sends a
 * 2xx status to read_success and every other status to read_error. read_success decodes the body
 * into ReplyBody, checks its startDate with check_start_date, and only then moves the execution
 * ARN into the caller's output. read_error decodes ErrorBody, strips the code's prefix, and sets
 * the error's type and the retry flags from the status and the code. Both wrap a body that cannot
 * be read in a RequestFailure coded SerializationError through serialization_error.
 */
#include "aws/sfn_reply.h"

#include "aws/error.h"
#include "aws/hex_dump.h"
#include "aws/retry.h"
#include "json/date_time.h"
#include "json/error.h"
#include "json/reader.h"

namespace aws {
namespace {

// The parts of a successful reply that the client reads.
struct ReplyBody {
  std::optional<std::string> executionArn;
  json::RawValue startDate;  // a number of seconds or a date-time text
  static constexpr std::string_view type_name = "StartExecutionOutput";
  // Maps each JSON key to its member for json::read; startDate stays raw JSON text so
  // check_start_date can judge it by its first character.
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

core::ErrorPtr serialization_error(std::string message, int status, const std::string& request_id,
                                   core::ErrorPtr cause) {
  return core::make_error<RequestFailure>("SerializationError", std::move(message), status,
                                          request_id, std::move(cause));
}

ReplyReading read_success(const HttpResponse& reply, const std::string& request_id,
                          StartExecutionOutput& out) {
  ReplyReading r;
  // An empty 2xx body succeeds with no ARN, and `out` is left untouched.
  if (reply.body.empty()) return r;
  // A default-constructed expected<void> holds success, so a reader result with no value also
  // succeeds without an ARN.
  std::expected<void, core::ErrorPtr> readable;
  auto parsed = json::read<ReplyBody>(reply.body);
  if (!parsed) {
    readable = std::unexpected(parsed.error());
  } else if (*parsed) {
    readable = check_start_date((*parsed)->startDate);
    // The ARN is written only after startDate passes, so a failed reply never leaves `out`
    // half-filled.
    if (readable) out.executionArn = std::move((*parsed)->executionArn);
  }
  if (!readable) {
    r.result = std::unexpected(serialization_error("failed decoding JSON RPC response",
                                                   reply.status, request_id, readable.error()));
    // An undecodable success body is always marked for another try, whatever its status.
    r.retryable = true;
    r.client_code = "SerializationError";
  }
  return r;
}

ReplyReading read_error(const HttpResponse& reply, const std::string& request_id) {
  const int status = reply.status;
  ReplyReading r;
  // Set from the status alone first; a code that is not modelled may add to it below.
  r.throttled = retry::is_throttle_status(status);
  if (reply.body.empty()) {
    r.result = std::unexpected(serialization_error(
        "failed to unmarshal response error", status, request_id,
        core::make_error<ClientError>("UnmarshalError", "error message missing")));
    r.retryable = retry::is_retryable_status(status);
    r.client_code = "SerializationError";
  } else if (auto parsed = json::read<ErrorBody>(reply.body); !parsed) {
    auto cause = core::make_error<ClientError>(
        "UnmarshalError", "failed decoding error message\n\t" + hex_dump(reply.body),
        parsed.error());
    r.result = std::unexpected(serialization_error("failed to unmarshal response error", status,
                                                   request_id, std::move(cause)));
    r.retryable = true;
    r.client_code = "SerializationError";
  } else {
    // When the reader yields no value, an empty ErrorBody gives an empty code and message.
    ErrorBody body = parsed->value_or(ErrorBody{});
    std::string code = body.type;
    // Keeps what follows the first '#': "ns.x#SomeCode" becomes "SomeCode"; a code without '#'
    // stays whole.
    if (auto hash = code.find('#'); hash != std::string::npos) code.erase(0, hash + 1);
    r.aws_code = code;
    r.aws_message = body.message;
    // A modelled exception is retried only because of its status, never because of its code.
    if (is_modelled_exception(code)) {
      r.result = std::unexpected(core::make_error<ServiceException>(code, body.message, status,
                                                                    request_id, body.resourceName));
      r.retryable = retry::is_retryable_status(status);
    } else {
      r.throttled = r.throttled || retry::is_throttle_code(code);
      r.expired_credentials = retry::is_expired_credentials_code(code);
      r.retryable = retry::is_retryable_status(status) || retry::is_throttle_code(code) ||
                    retry::is_timeout_code(code) || r.expired_credentials;
      r.result =
          std::unexpected(core::make_error<RequestFailure>(code, body.message, status, request_id));
    }
  }
  // Retry-After is read only for throttled 429 or 503 replies, so a 500 carrying the header adds
  // no wait.
  if (r.throttled && (status == 429 || status == 503)) {
    r.retry_after = retry::parse_retry_after(reply.header("Retry-After"));
  }
  return r;
}

}  // namespace

std::expected<void, core::ErrorPtr> check_start_date(const json::RawValue& raw) {
  // Empty raw text means the reply had no startDate, which is accepted.
  if (raw.text.empty()) return {};
  const char c = raw.text.front();
  // A leading '-' or digit is taken as a number of seconds with no further parsing.
  if (c == '-' || (c >= '0' && c <= '9')) return {};
  if (c == '"') {
    auto parsed = json::parse_date_time(raw.text);
    if (!parsed) return std::unexpected(parsed.error());
    return {};
  }
  std::string_view kind = c == '{' ? "object" : c == '[' ? "array" : "bool";
  return core::fail_with<json::WrongKindError>(
      "json: cannot unmarshal " + std::string(kind) +
      " into field StartExecutionOutput.startDate of type DateTime");
}

ReplyReading read_start_execution_reply(const HttpResponse& reply, const std::string& request_id,
                                        StartExecutionOutput& out) {
  if (reply.status >= 200 && reply.status < 300) return read_success(reply, request_id, out);
  return read_error(reply, request_id);
}

}  // namespace aws
