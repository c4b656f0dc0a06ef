// The failures of JSON reading and writing. Their kinds are the class names.
#pragma once

#include <string>

#include "core/error.h"

namespace json {

// A failure of the JSON reader or writer; its text is its message.
class Error : public core::Error {
 public:
  std::string text() const final { return message_; }

 protected:
  explicit Error(std::string message) : message_(std::move(message)) {}

 private:
  std::string message_;
};

using ErrorPtr = core::ErrorPtr;

// The payload is not JSON: "invalid character 'x' <context>" or
// "unexpected end of JSON input".
class SyntaxError final : public Error {
 public:
  explicit SyntaxError(std::string message) : Error(std::move(message)) {}
};

// A JSON value of a kind its target cannot hold:
// "json: cannot unmarshal <kind> into field <Record>.<key> of type <type>", or
// "json: cannot unmarshal <kind> into value of type <Record>" for the payload
// as a whole.
class WrongKindError final : public Error {
 public:
  explicit WrongKindError(std::string message) : Error(std::move(message)) {}
};

// A date-time that cannot be read: "parsing time ...".
class DateTimeError final : public Error {
 public:
  explicit DateTimeError(std::string message) : Error(std::move(message)) {}
};

// The writer met a date-time whose year lies outside 0 to 9999.
class YearOutOfRangeError final : public Error {
 public:
  explicit YearOutOfRangeError(std::string message) : Error(std::move(message)) {}
};

}  // namespace json
