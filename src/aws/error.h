// The AWS client's error values.
//
// Every error reads as its code, ": " and its message; an error tied to a
// reply adds "\n\tstatus code: %d, request id: %s"; an error with a cause adds
// "\ncaused by: " and the cause's own text. The three kinds below differ only
// in which of these parts they carry; their class names are the kind names an
// invocation that fails with them reports.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace aws {

class Error : public core::Error {
 public:
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const core::ErrorPtr& cause() const { return cause_; }
  // The reply's HTTP status; none for an error without a reply line.
  std::optional<int> status() const { return status_; }
  const std::string& request_id() const { return request_id_; }

  std::string text() const final;

 protected:
  Error(std::string code, std::string message, core::ErrorPtr cause, std::optional<int> status,
        std::string request_id, std::string details)
      : code_(std::move(code)),
        message_(std::move(message)),
        cause_(std::move(cause)),
        status_(status),
        request_id_(std::move(request_id)),
        details_(std::move(details)) {}

 private:
  std::string code_;
  std::string message_;
  core::ErrorPtr cause_;
  std::optional<int> status_;
  std::string request_id_;
  std::string details_;  // lines after the message (a modelled exception's fields)
};

// An error the client meets on its own, without a reply it could read: a
// missing region or credentials, a failed send, a cancelled call.
class ClientError final : public Error {
 public:
  ClientError(std::string code, std::string message, core::ErrorPtr cause = nullptr)
      : Error(std::move(code), std::move(message), std::move(cause), std::nullopt, {}, {}) {}
};

// An error tied to a reply: a service error that is not one of the modelled
// exceptions, or a reply the client could not read. Its text carries the
// status line.
class RequestFailure final : public Error {
 public:
  RequestFailure(std::string code, std::string message, int status, std::string request_id,
                 core::ErrorPtr cause = nullptr)
      : Error(std::move(code), std::move(message), std::move(cause), status, std::move(request_id),
              {}) {}
};

// One of the exceptions that the Step Functions API models. Its text is the
// code and the reply's message alone; "ResourceNotFound" and "TooManyTags" add
// a listing of their fields.
class ServiceException final : public Error {
 public:
  ServiceException(std::string code, std::string message, int status, std::string request_id,
                   std::string resource_name = {});
  // The reply's status, kept for retry decisions; the text shows no status line.
  int http_status() const { return http_status_; }

 private:
  int http_status_;
};

// True for the 23 exception codes that the Step Functions API models.
bool is_modelled_exception(std::string_view code);

// The error for calls made while no credential source yields credentials;
// shared by every credential source that comes up empty.
core::ErrorPtr no_credential_providers();

// "RequestCanceled" with the context's own text (e.g. "context deadline
// exceeded") as cause.
core::ErrorPtr request_canceled(const std::string& context_text);

// "RequestError: send request failed" with what kept the request from being
// answered (the HTTP layer's error, an address that cannot be used) as cause.
core::ErrorPtr send_request_failed(core::ErrorPtr cause);

}  // namespace aws
