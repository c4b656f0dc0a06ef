// Reading the replies of AWS Step Functions (JSON 1.0 protocol) to StartExecution.
#pragma once

#include <expected>
#include <string>

#include "aws/http.h"
#include "aws/service_client.h"
#include "aws/start_execution.h"
#include "core/error.h"
#include "json/record.h"

namespace aws {

// Reads one reply; on success fills `out`. `request_id` is the reply's request
// id (empty when none).
//
// Status 200 to 299: an empty body gives no ARN; a JSON object gives its
// "executionArn" and must have a "startDate" that is a number or a date-time
// text; anything else fails with "SerializationError: failed decoding JSON RPC
// response" and the status line, the reader's error as cause, sent again.
//
// Any other status: the code is the part of "__type" after its first "#" and
// the message is "message". A modelled exception gives a ServiceException;
// any other code a RequestFailure with the status line. An empty body gives
// "SerializationError: failed to unmarshal response error" caused by
// "UnmarshalError: error message missing"; a body that is not JSON the same
// error caused by "UnmarshalError: failed decoding error message", a line
// feed, a tab and a hex_dump() of the body, with the JSON reader's error as
// its own cause (always sent again). Otherwise an error is sent again when its
// status is 500 or a throttle status, or (not for a modelled exception) when
// its code is a throttle, time-out or expired-credential code; an expired
// credential drops the held credentials, and a throttled 429 or 503 reply's
// "Retry-After" is added to the wait.
ReplyReading read_start_execution_reply(const HttpResponse& reply, const std::string& request_id,
                                        StartExecutionOutput& out);

// Checks a successful reply's "startDate" (its JSON text as written): absent,
// a number, or a date-time text; otherwise fails with the JSON reader's error
// (DateTimeError) or a WrongKindError for any other kind.
std::expected<void, core::ErrorPtr> check_start_date(const json::RawValue& raw);

}  // namespace aws
