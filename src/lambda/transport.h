// How the runtime meets the Lambda service. Both loops use Boost.Beast, the
// HTTP library of the whole process.
#pragma once

#include <string>
#include <string_view>

#include "lambda/runtime.h"

namespace lambda {

// The Lambda Runtime API loop of custom runtimes, against `api` ("host:port"):
// takes the next invocation, answers it, and so on. After a fault it reports
// the error and ends the process with exit status 1 itself, since this road
// cannot carry the end-process flag. A failure to reach the API is logged and
// ends the process with exit status 1.
[[noreturn]] void run_runtime_api(const Invoker& invoker, const std::string& api);

// The listener on 127.0.0.1:`port` in the shape of the Lambda Invoke API:
// POST /2015-03-31/functions/{name}/invocations. Each connection is served on
// a thread of its own, keep-alive. A failure to listen is logged and ends the
// process with exit status 1; so does a failure to accept, after a second
// line "accept should not have returned".
[[noreturn]] void run_listener(const Invoker& invoker, const std::string& port);

// Logs `reason` as one line and ends the process at once with exit status 1
// (EXIT_FAILURE), without waiting for invocations under way. Compare panic(),
// which ends start-up with exit status 2.
[[noreturn]] void exit_failure(std::string_view reason);

// A new request id: a random UUID (version 4).
std::string new_request_id();

}  // namespace lambda
