// The function runtime: answers invocations with a handler, each on a task of
// its own, for the life of the process.
//
// A handler is a callable
//   std::pair<Response, core::ErrorPtr>(const std::shared_ptr<core::Context>&,
//                                         const std::optional<Event>&)
// where Event and Response are JSON records (json/record.h). For each
// invocation the runtime reads the client context (when one is present), then
// the payload into an Event (JSON null gives std::nullopt), calls the handler,
// and answers with the Response written as JSON, or with an InvocationError:
// the error the handler returned, the reader's error (the handler is then not
// called), or a fault (a C++ exception) caught inside the handler, with the
// stack trace of its throw. It writes no log line for any answer.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lambda/client_context.h"
#include "lambda/fault_trace.h"
#include "lambda/invocation_error.h"

namespace lambda {

// What the Lambda service delivers with one invocation.
struct Invocation {
  std::string request_id;
  core::Context::Clock::time_point deadline;
  std::string invoked_function_arn;
  std::string trace_id;
  std::string client_context;  // JSON text; empty when none
  std::string payload;
};

// Answers one invocation; called concurrently, each call on a task of its own
// (core/loop.h), on which the handler runs and waits.
using Invoker = std::function<Answer(const Invocation&)>;

namespace detail {

template <class F>
struct HandlerShape : HandlerShape<decltype(&F::operator())> {};

template <class R, class E>
struct HandlerShape<std::pair<R, core::ErrorPtr> (*)(const std::shared_ptr<core::Context>&,
                                                     const std::optional<E>&)> {
  using Event = E;
  using Response = R;
};

template <class C, class R, class E>
struct HandlerShape<std::pair<R, core::ErrorPtr> (C::*)(const std::shared_ptr<core::Context>&,
                                                        const std::optional<E>&) const> {
  using Event = E;
  using Response = R;
};

// Reads the client context, when there is one, into the runtime's own record;
// the reader's error when it cannot be read.
std::expected<void, core::ErrorPtr> check_client_context(const std::string& text);

// The invocation's context: ends at the deadline, or when `cancel` runs.
std::pair<std::shared_ptr<core::Context>, core::Context::CancelFn> invocation_context(
    const Invocation& inv);

}  // namespace detail

// Makes the invoker that answers invocations with `handler`. The handler's
// shape is checked here, at compile time.
template <class Handler>
Invoker make_invoker(Handler handler) {
  using Shape = detail::HandlerShape<std::decay_t<Handler>>;
  using Event = typename Shape::Event;
  using Response = typename Shape::Response;
  static_assert(json::Record<Event> && json::Record<Response>,
                "the event and the response must be JSON records");
  return [handler = std::move(handler)](const Invocation& inv) -> Answer {
    auto [ctx, cancel] = detail::invocation_context(inv);
    Answer answer;
    FaultCapture capture;
    try {
      if (auto checked = detail::check_client_context(inv.client_context); !checked) {
        answer.error = error_from(checked.error());
      } else if (auto event = json::read<Event>(inv.payload); !event) {
        answer.error = error_from(event.error());
      } else if (auto [response, err] = handler(ctx, *event); err) {
        answer.error = error_from(err);
      } else if (auto text = json::write(response); !text) {
        answer.error = error_from(text.error());
      } else {
        answer.result = std::move(*text);
      }
    } catch (...) {
      answer = Answer{std::nullopt, error_from_fault(std::current_exception())};
    }
    FaultCapture::clear();
    cancel();
    return answer;
  };
}

// Serves invocations with `invoker` for the life of the process: the Lambda
// Runtime API loop when AWS_LAMBDA_RUNTIME_API is set, else the loopback
// listener at _LAMBDA_SERVER_PORT (the Lambda Invoke API's shape). When it
// cannot serve, it logs the reason and ends the process with exit status 1.
[[noreturn]] void serve(Invoker invoker);

// Hands `handler` to the runtime; never returns.
template <class Handler>
[[noreturn]] void start(Handler handler) {
  serve(make_invoker(std::move(handler)));
}

}  // namespace lambda
