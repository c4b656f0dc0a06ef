// The failures of JSON reading and writing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace json {

// A failure of the JSON reader or writer. Its message is its whole text; its
// kind is the unqualified name of the concrete class (type_name()).
// Immutable once made, so it may be shared between threads.
class Error {
 public:
  virtual ~Error() = default;
  const std::string& message() const { return message_; }
  // The concrete class's name without namespaces, e.g. "SyntaxError".
  virtual std::string_view type_name() const = 0;

 protected:
  explicit Error(std::string message) : message_(std::move(message)) {}

 private:
  std::string message_;
};

using ErrorPtr = std::shared_ptr<const Error>;

// The payload is not JSON: "invalid character 'x' <context>" or
// "unexpected end of JSON input".
class SyntaxError final : public Error {
 public:
  explicit SyntaxError(std::string message) : Error(std::move(message)) {}
  std::string_view type_name() const override { return "SyntaxError"; }
};

// A JSON value of a kind its target cannot hold:
// "json: cannot unmarshal <kind> into field <Record>.<key> of type <type>", or
// "json: cannot unmarshal <kind> into value of type <Record>" for the payload
// as a whole.
class WrongKindError final : public Error {
 public:
  explicit WrongKindError(std::string message) : Error(std::move(message)) {}
  std::string_view type_name() const override { return "WrongKindError"; }
};

// A date-time that cannot be read: "parsing time ...".
class DateTimeError final : public Error {
 public:
  explicit DateTimeError(std::string message) : Error(std::move(message)) {}
  std::string_view type_name() const override { return "DateTimeError"; }
};

// The writer met a date-time whose year lies outside 0 to 9999.
class YearOutOfRangeError final : public Error {
 public:
  explicit YearOutOfRangeError(std::string message) : Error(std::move(message)) {}
  std::string_view type_name() const override { return "YearOutOfRangeError"; }
};

}  // namespace json
