// The one error value of the system: what every call that can fail gives back
// (as std::expected<T, ErrorPtr>), and what a failed invocation is answered with.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace core {

// An error value: its whole text, and the name of its kind. Concrete error
// classes add the fields that their text is made of, so that callers decide on
// fields, never on the text. Immutable once made, so it may be shared between
// threads.
class Error {
 public:
  virtual ~Error() = default;

  // The whole text, as an invocation that fails with this error is answered.
  virtual std::string text() const = 0;

  // The name of the error's kind: its concrete class's name without
  // namespaces ("SyntaxError", "ClientError").
  std::string kind() const;

 protected:
  Error() = default;
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
};

using ErrorPtr = std::shared_ptr<const Error>;

// An error that is only a text: causes that come from outside the system's
// own errors (a library's message, a file that cannot be read).
class TextError final : public Error {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

// A new error of class E, made from `args`.
template <class E, class... Args>
ErrorPtr make_error(Args&&... args) {
  return std::make_shared<const E>(std::forward<Args>(args)...);
}

// The failed result that holds a new error of class E made from `args`.
template <class E, class... Args>
std::unexpected<ErrorPtr> fail_with(Args&&... args) {
  return std::unexpected(make_error<E>(std::forward<Args>(args)...));
}

}  // namespace core
