// The error values that handlers return and the AWS client gives back.
#pragma once

#include <memory>
#include <string>

namespace lambda {

// An error value. Its text is what an invocation that fails with it is
// answered with; its kind, for that answer, is its concrete type's name
// without namespaces. Implementations are immutable once made.
class Error {
 public:
  virtual ~Error() = default;
  virtual std::string text() const = 0;
};

using ErrorPtr = std::shared_ptr<const Error>;

}  // namespace lambda
