// One exchange on an open connection: the request's bytes out, one reply in.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "aws/dial.h"
#include "aws/http.h"

namespace aws {

// What an exchange gives back besides the reply.
struct ExchangeState {
  bool received_any = false;  // any byte of a reply arrived
  bool reusable = false;      // the connection may carry the next request
};

// Writes `wire` on `c` and reads the reply, held to `limits`; the waits are
// the loop's (a task lets others run meanwhile). Fails with the step
// Canceled as soon as `ctx` ends; `ctx` is checked before every read.
std::expected<HttpResponse, Failure> exchange(Connection& c,
                                              const std::shared_ptr<core::Context>& ctx,
                                              const std::string& wire, const ReplyLimits& limits,
                                              ExchangeState& state);

}  // namespace aws
