// The StartExecution operation of AWS Step Functions: its request and result
// records, the client's check of the request, and the request body.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace aws {

struct StartExecutionInput {
  std::optional<std::string> input;
  std::optional<std::string> name;
  std::optional<std::string> stateMachineArn;
};

struct StartExecutionOutput {
  // Absent when a successful reply lacks it.
  std::optional<std::string> executionArn;
};

// Checks the request's own rules: "stateMachineArn" present and not empty,
// "name" not empty when present. Fails with the ClientError "InvalidParameter",
// whose message counts the faults ("1 validation error(s) found.") and lists
// each on a line of its own, e.g. "- minimum field size of 1,
// StartExecutionInput.StateMachineArn.", every line ended by a line feed.
std::expected<void, core::ErrorPtr> validate(const StartExecutionInput& request);

// The request body: one compact JSON object with "input", "name" and
// "stateMachineArn", in this order, each only when present, written with
// append_body_string.
std::string request_body(const StartExecutionInput& request);

// Appends `text` as a JSON string with the body's own escaping: a quote or a
// backslash gets a backslash before it; backspace, tab, line feed, form feed
// and carriage return become \b, \t, \n, \f and \r; every other byte below 0x20
// becomes \u00 and two lower-case hexadecimal digits; every other byte is
// written as it is.
void append_body_string(std::string& out, std::string_view text);

}  // namespace aws
