// The answer to one invocation: the result text, or the InvocationError with
// which a failed invocation is answered.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "json/record.h"

namespace lambda {

// One frame of a fault's stack trace.
struct ErrorFrame {
  std::string path;  // the source file's last elements ("trigger/handler.cpp")
  std::int32_t line = 0;
  std::string label;  // the function's name without namespaces

  static constexpr std::string_view type_name = "ErrorFrame";
  static constexpr auto fields =
      std::tuple{json::field("path", &ErrorFrame::path), json::field("line", &ErrorFrame::line),
                 json::field("label", &ErrorFrame::label)};
  friend bool operator==(const ErrorFrame&, const ErrorFrame&) = default;
};

struct InvocationError {
  std::string message;
  std::string type;                     // the kind's name; empty when it has none
  std::vector<ErrorFrame> stack_trace;  // innermost first; only after a fault
  bool should_exit = false;             // only after a fault
};

// Exactly one of the two is present.
struct Answer {
  std::optional<std::string> result;
  std::optional<InvocationError> error;
};

// From an error value (handler's, or a reader's or writer's): its text and
// kind, no stack trace, flag clear. A null pointer gives an empty message and type.
InvocationError error_from(const core::ErrorPtr& error);

// From a fault caught on this thread (call inside the catch block): the fault
// value's text and kind, the stack trace of its throw, flag set.
InvocationError error_from_fault(std::exception_ptr fault);

// The stack trace of a throw's return points, by the frame rules: at most
// kMaxFaultFrames frames, points without a known function left out.
std::vector<ErrorFrame> frames_of(const std::vector<std::uintptr_t>& points);

// The path a frame shows: the last k + 2 elements of `file`, where k is the
// number of "/" in the function's full name; the whole of `file` when it has
// fewer elements.
std::string frame_path(std::string_view full_function_name, std::string_view file);

// The error as the Lambda services carry it: {"errorMessage","errorType",
// "stackTrace"} and, only when the flag is set and `with_exit_flag`,
// "shouldExit":true.
std::string error_body(const InvocationError& error, bool with_exit_flag);

}  // namespace lambda
