// Base64 (RFC 4648, standard alphabet), as the Lambda Invoke API carries the
// client context.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lambda {

// The decoded bytes; none when `text` is not base64. Padding may be left out.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace lambda
