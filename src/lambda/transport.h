// How the runtime meets the Lambda service. Both roads use Boost.Beast, the
// HTTP library of the whole process, on the process's one event loop
// (core/loop.h): each invocation runs on a task, and no thread is made for a
// connection or an invocation. Both take over the calling thread as a thread
// of the loop and never return.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "lambda/runtime.h"

namespace lambda {

// The Lambda Runtime API loop of custom runtimes, against `api` ("host:port"):
// takes the next invocation, answers it, and so on, one at a time. Replies
// are read with bounds: an event over 6 MB is answered with an error without
// calling the handler, and a result that the service refuses as too large is
// answered with an error instead. After a fault it reports the error and ends
// the process with exit status 1 itself, since this road cannot carry the
// end-process flag. A failure to reach the API, or a reply that cannot be
// taken, is logged and ends the process with exit status 1; so does a fault of
// the runtime's own.
[[noreturn]] void run_runtime_api(const Invoker& invoker, const std::string& api);

// The listener on 127.0.0.1:`port` in the shape of the Lambda Invoke API:
// POST /2015-03-31/functions/{name}/invocations, keep-alive. A connection
// holds no task while it waits for a request, and is closed when it has
// waited for one, or taken that long to send one or to read an answer, for
// 60 seconds; the idle ones are closed first when descriptors run short. A
// failure to listen is logged and ends the process with exit status 1. A
// temporary failure to accept (no descriptor, no memory) is waited out,
// retrying after 5 ms, then twice as long each time up to 1 s, with one log
// line when it begins; any other failure to accept is logged and ends the
// process with exit status 1, after a second line "accept should not have
// returned".
[[noreturn]] void run_listener(const Invoker& invoker, const std::string& port);

// Logs `reason` as one line and ends the process at once with exit status 1
// (EXIT_FAILURE), without waiting for invocations under way. Compare panic(),
// which ends start-up with exit status 2.
[[noreturn]] void exit_failure(std::string_view reason);

// A new request id: a random UUID (version 4).
std::string new_request_id();

// The deadline that a "Lambda-Runtime-Deadline-Ms" value gives: a whole
// number of milliseconds since the Unix epoch, optionally negative. A number
// beyond what the clock can hold is taken as the latest (or earliest) time it
// can: far in the future is no practical limit, in the past has passed.
// Empty when the text is not such a number.
std::optional<core::Context::Clock::time_point> deadline_from_millis(std::string_view text);

// `text` with every byte but the unreserved ones (letters, digits, "-", ".",
// "_", "~") written as "%" and two upper-case hexadecimal digits, for one
// segment of a URL path.
std::string percent_encoded(std::string_view text);

namespace detail {

// run_listener, with the time after which a waiting connection is closed.
[[noreturn]] void run_listener(const Invoker& invoker, const std::string& port,
                               std::chrono::milliseconds idle_timeout);

}  // namespace detail

}  // namespace lambda
