/*
 * Turns failures into the answer an invocation fails with, and that answer into its JSON body.
 * error_from copies a returned error value's text and kind. error_from_fault rethrows a caught
 * exception_ptr to read its text and kind. It pairs them with the stack that FaultCapture stored
 * at the throw, symbolised and reduced to ErrorFrames through frame_path and core::function_label.
 * error_body writes an InvocationError through the json writer and adds shouldExit only on
 * request.
 */
#include "lambda/invocation_error.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <typeinfo>

#include "core/type_names.h"
#include "json/writer.h"
#include "lambda/fault_trace.h"

namespace lambda {
namespace {

// The error as both Lambda services take it.
struct ErrorBody {
  std::string errorMessage;
  std::string errorType;
  std::vector<ErrorFrame> stackTrace;
  // omit_empty leaves the key out when the flag is false, so a body shows shouldExit only when it
  // is true.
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
  // 64 bytes hold the text of any integer or floating value passed here; if to_chars fails, the
  // text is empty rather than partial.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

// The fault value's text: an error's text, a text itself, a number in
// decimal; for any other value the name of its type, the only textual form
// C++ gives every value.
std::string fault_text(const std::exception_ptr& fault, const std::type_info* type) {
  // Rethrowing inside a try lets the catch clauses below sort the value by type. The first clause
  // that matches wins, so a value that would also match a later clause is read by the earlier one.
  try {
    std::rethrow_exception(fault);
  } catch (const core::Error& e) {
    return e.text();
  } catch (const core::ErrorPtr& e) {
    return e ? e->text() : "";
  } catch (const core::Error* e) {
    return e ? e->text() : "";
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
    // For a value of any other type, the message is the demangled name of the current exception's
    // type; a thrown Plain gives lambda::(anonymous namespace)::Plain. A null type gives an empty
    // message.
    return type ? core::demangle(type->name()) : "";
  }
}

// The kind of the fault value: the dynamic type of an error or exception, the
// kind pointed to for an error held through a pointer.
std::string fault_kind(const std::exception_ptr& fault, const std::type_info* type) {
  try {
    std::rethrow_exception(fault);
  } catch (const core::Error& e) {
    return e.kind();
  } catch (const core::ErrorPtr& e) {
    return e ? e->kind() : "";
  } catch (const core::Error* e) {
    return e ? e->kind() : "";
  } catch (const std::exception& e) {
    // kind_name gives the dynamic type's name without namespaces; a std::runtime_error gives
    // runtime_error.
    return core::kind_name(typeid(e));
  } catch (...) {
    return type ? core::kind_name(*type) : "";
  }
}

}  // namespace

InvocationError error_from(const core::ErrorPtr& error) {
  // A null pointer gives a default InvocationError: empty message and type, no frames, flag clear.
  if (!error) return {};
  return {error->text(), error->kind(), {}, false};
}

std::string frame_path(std::string_view full_function_name, std::string_view file) {
  // keep is the slash count of the function name plus two. alpha/queue.Worker.Run has one slash,
  // so keep is 3, and /build/src/alpha/queue/worker.src yields alpha/queue/worker.src.
  std::size_t keep = static_cast<std::size_t>(
                         std::count(full_function_name.begin(), full_function_name.end(), '/')) +
                     2;
  std::size_t pos = file.size();
  // Each round moves pos back to the previous slash. If the slashes run out first, the whole path
  // is returned; for /handler.cpp with keep 2, the second round finds pos at 0.
  for (std::size_t found = 0; found < keep; ++found) {
    if (pos == 0) return std::string(file);
    std::size_t slash = file.rfind('/', pos - 1);
    if (slash == std::string_view::npos) return std::string(file);
    pos = slash;
  }
  // pos now sits at the keep-th slash from the end, and only the text after it is kept.
  return std::string(file.substr(pos + 1));
}

std::vector<ErrorFrame> frames_of(const std::vector<std::uintptr_t>& points) {
  std::vector<ErrorFrame> frames;
  for (auto& f : symbolize(points, kMaxFaultFrames)) {
    frames.push_back({frame_path(f.function, f.file), f.line, core::function_label(f.function)});
  }
  return frames;
}

InvocationError error_from_fault(std::exception_ptr fault) {
  // The type must be read while the exception is still current, so this has to be called inside
  // the catch block. Outside one the type is null, and a value of unknown type gets empty text and
  // kind.
  const std::type_info* type = abi::__cxa_current_exception_type();
  InvocationError error;
  // The stack comes from this task's armed capture, taken when the value was thrown. It is empty
  // when no capture was armed.
  error.stack_trace = frames_of(FaultCapture::last_throw());
  error.message = fault_text(fault, type);
  error.type = fault_kind(fault, type);
  // Every fault sets the exit flag; an error from error_from never does.
  error.should_exit = true;
  return error;
}

std::string error_body(const InvocationError& error, bool with_exit_flag) {
  // shouldExit is true only when the caller asks for it and the error carries the flag.
  ErrorBody body{error.message, error.type, error.stack_trace, with_exit_flag && error.should_exit};
  // Texts, numbers and a flag: the writer has nothing here that can fail.
  auto text = json::write(body);
  // If the writer fails, the body is an empty string rather than a partial one.
  return text ? std::move(*text) : std::string();
}

}  // namespace lambda
