/*
 * Builds the readable text of the AWS client's errors and makes the ready-made client errors.
 * Error::text joins the code, the message, any detail lines, a status line when a status is set,
 * and the cause's own text, calling each cause's text() in turn down the chain. ServiceException
 * passes no status to Error, so its text has no status line, but it keeps the status for
 * http_status(). For "ResourceNotFound" and "TooManyTags" it adds a quoted field listing as its
 * detail lines. is_modelled_exception checks a code against a fixed table.
 */
#include "aws/error.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace aws {
namespace {

// Searched linearly by is_modelled_exception, so the order of the entries does not matter, but the
// array size must equal the number of entries.
constexpr std::array<std::string_view, 23> kModelledExceptions = {
    "ActivityDoesNotExist",
    "ActivityLimitExceeded",
    "ActivityWorkerLimitExceeded",
    "ExecutionAlreadyExists",
    "ExecutionDoesNotExist",
    "ExecutionLimitExceeded",
    "InvalidArn",
    "InvalidDefinition",
    "InvalidExecutionInput",
    "InvalidLoggingConfiguration",
    "InvalidName",
    "InvalidOutput",
    "InvalidToken",
    "MissingRequiredParameter",
    "ResourceNotFound",
    "StateMachineAlreadyExists",
    "StateMachineDeleting",
    "StateMachineDoesNotExist",
    "StateMachineLimitExceeded",
    "StateMachineTypeNotSupported",
    "TaskDoesNotExist",
    "TaskTimedOut",
    "TooManyTags",
};

// A text value written for the field listing: quoted, with quotes and
// backslashes escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Request id is always listed, even when empty; message and resource name only when non-empty,
// e.g. status 400, id "r1", message "m" gives "{\n  StatusCode: 400,\n  RequestID: \"r1\",\n
// Message: \"m\"\n}".
std::string field_listing(int status, const std::string& request_id, const std::string& message,
                          const std::string& resource_name) {
  std::string out =
      "{\n  StatusCode: " + std::to_string(status) + ",\n  RequestID: " + quoted(request_id);
  if (!message.empty()) out += ",\n  Message: " + quoted(message);
  if (!resource_name.empty()) out += ",\n  ResourceName: " + quoted(resource_name);
  out += "\n}";
  return out;
}

}  // namespace

std::string Error::text() const {
  std::string out = code_;
  out += ": ";
  out += message_;
  if (!details_.empty()) {
    out += '\n';
    out += details_;
  }
  if (status_) {
    out += "\n\tstatus code: ";
    out += std::to_string(*status_);
    out += ", request id: ";
    out += request_id_;
  }
  if (cause_) {
    out += "\ncaused by: ";
    out += cause_->text();
  }
  return out;
}

// The code, message and request id are copied, not moved, into Error. The same arguments also feed
// the comparison and field_listing, and C++ leaves the order in which arguments are evaluated
// unspecified.
ServiceException::ServiceException(std::string code, std::string message, int status,
                                   std::string request_id, std::string resource_name)
    : Error(code, message, nullptr, std::nullopt, request_id,
            (code == "ResourceNotFound" || code == "TooManyTags")
                ? field_listing(status, request_id, message, resource_name)
                : std::string()),
      http_status_(status) {}

bool is_modelled_exception(std::string_view code) {
  return std::find(kModelledExceptions.begin(), kModelledExceptions.end(), code) !=
         kModelledExceptions.end();
}

// A function-local static is built once, on the first call. Every caller after that gets the same
// pointer.
core::ErrorPtr no_credential_providers() {
  static const core::ErrorPtr error = std::make_shared<const ClientError>(
      "NoCredentialProviders",
      "no valid providers in chain. Deprecated.\n"
      "\tFor verbose messaging see aws.Config.CredentialsChainVerboseErrors");
  return error;
}

core::ErrorPtr request_canceled(const std::string& context_text) {
  return std::make_shared<const ClientError>("RequestCanceled", "request context canceled",
                                             std::make_shared<const core::TextError>(context_text));
}

core::ErrorPtr send_request_failed(core::ErrorPtr cause) {
  return std::make_shared<const ClientError>("RequestError", "send request failed",
                                             std::move(cause));
}

}  // namespace aws
