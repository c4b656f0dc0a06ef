#include "lambda/invocation_error.h"

#include <cxxabi.h>

#include <charconv>
#include <typeinfo>

#include "json/writer.h"
#include "lambda/fault_trace.h"
#include "lambda/kind_name.h"
#include "lambda/name_parts.h"

namespace lambda {
namespace {

// The error as both Lambda services take it.
struct ErrorBody {
  std::string errorMessage;
  std::string errorType;
  std::vector<ErrorFrame> stackTrace;
  bool shouldExit = false;

  static constexpr std::string_view type_name = "ErrorBody";
  static constexpr auto fields =
      std::tuple{json::field("errorMessage", &ErrorBody::errorMessage),
                 json::field("errorType", &ErrorBody::errorType),
                 json::field("stackTrace", &ErrorBody::stackTrace),
                 json::field("shouldExit", &ErrorBody::shouldExit, json::omit_empty)};
};

template <class T>
std::string number_text(T value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

// The fault value's text: an error's text, a text itself, a number in
// decimal; for any other value the name of its type, the only textual form
// C++ gives every value.
std::string fault_text(const std::exception_ptr& fault, const std::type_info* type) {
  try {
    std::rethrow_exception(fault);
  } catch (const Error& e) {
    return e.text();
  } catch (const ErrorPtr& e) {
    return e ? e->text() : "";
  } catch (const Error* e) {
    return e ? e->text() : "";
  } catch (const json::Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (bool b) {
    return b ? "true" : "false";
  } catch (char c) {
    return std::string(1, c);
  } catch (int n) {
    return number_text(n);
  } catch (long n) {
    return number_text(n);
  } catch (long long n) {
    return number_text(n);
  } catch (unsigned n) {
    return number_text(n);
  } catch (unsigned long n) {
    return number_text(n);
  } catch (unsigned long long n) {
    return number_text(n);
  } catch (double d) {
    return number_text(d);
  } catch (float f) {
    return number_text(f);
  } catch (...) {
    return type ? demangle(type->name()) : "";
  }
}

// The kind of the fault value: the dynamic type of an error or exception, the
// kind pointed to for an error held through a pointer.
std::string fault_kind(const std::exception_ptr& fault, const std::type_info* type) {
  try {
    std::rethrow_exception(fault);
  } catch (const Error& e) {
    return kind_name(typeid(e));
  } catch (const ErrorPtr& e) {
    return e ? kind_name(typeid(*e)) : "";
  } catch (const Error* e) {
    return e ? kind_name(typeid(*e)) : "";
  } catch (const std::exception& e) {
    return kind_name(typeid(e));
  } catch (...) {
    return type ? kind_name(*type) : "";
  }
}

}  // namespace

InvocationError error_from(const ErrorPtr& error) {
  if (!error) return {};
  return {error->text(), kind_name(typeid(*error)), {}, false};
}

InvocationError error_from(const json::ErrorPtr& error) {
  if (!error) return {};
  return {error->message(), kind_name(typeid(*error)), {}, false};
}

std::vector<ErrorFrame> frames_of(const std::vector<std::uintptr_t>& points) {
  std::vector<ErrorFrame> frames;
  for (auto& f : symbolize(points, kMaxFaultFrames)) {
    frames.push_back({frame_path(f.function, f.file), f.line, function_label(f.function)});
  }
  return frames;
}

InvocationError error_from_fault(std::exception_ptr fault) {
  const std::type_info* type = abi::__cxa_current_exception_type();
  InvocationError error;
  error.stack_trace = frames_of(FaultCapture::last_throw());
  error.message = fault_text(fault, type);
  error.type = fault_kind(fault, type);
  error.should_exit = true;
  return error;
}

std::string error_body(const InvocationError& error, bool with_exit_flag) {
  ErrorBody body{error.message, error.type, error.stack_trace, with_exit_flag && error.should_exit};
  // Texts, numbers and a flag: the writer has nothing here that can fail.
  auto text = json::write(body);
  return text ? std::move(*text) : std::string();
}

}  // namespace lambda
