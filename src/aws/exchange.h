// One exchange on an open connection: the request's bytes out, one reply in.
#pragma once

#include <expected>
#include <string>

#include "aws/dial.h"
#include "aws/http.h"

namespace aws {

// What an exchange gives back besides the reply.
struct ExchangeState {
  bool received_any = false;  // any byte of a reply arrived
  bool reusable = false;      // the connection may carry the next request
};

// Writes `wire` on `c` and reads the reply, held to `limits`. Ends at
// `deadline` (then `c.expired` is set) or when `c.cancel()` is called; the
// deadline is checked before every read.
std::expected<HttpResponse, Failure> exchange(Connection& c, Deadline deadline,
                                              const std::string& wire, const ReplyLimits& limits,
                                              ExchangeState& state);

}  // namespace aws
