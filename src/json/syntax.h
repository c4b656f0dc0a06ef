// The JSON syntax test. Its verdict on a payload holds for every reading of
// it: a payload that fails it fails to read with its message (json/reader.h).
#pragma once

#include <expected>
#include <string_view>

#include "json/error.h"

namespace json {

// Tests that `text` holds exactly one JSON value (RFC 8259), with optional
// space, tab, line feed or carriage return around it, in one pass and with no
// recursion, whatever the nesting depth. Fails, when it does not, with a
// SyntaxError for the first fault in byte order: "invalid character 'c' <where>"
// or "unexpected end of JSON input".
std::expected<void, ErrorPtr> check_syntax(std::string_view text);

}  // namespace json
