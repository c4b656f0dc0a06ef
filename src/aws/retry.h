// When the AWS client sends a failed attempt again, and how long it waits first.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace aws::retry {

// Attempts in all: the first and at most 3 more.
inline constexpr int kMaxAttempts = 4;

// True for the error codes of a throttled reply.
bool is_throttle_code(std::string_view code);
// True for the HTTP statuses of a throttled reply: 429, 502, 503, 504.
bool is_throttle_status(int status);
// True for the statuses that are sent again whatever the code: 500 and the
// throttle statuses.
bool is_retryable_status(int status);
// "RequestTimeout", "ResponseTimeout", "RequestTimeoutException".
bool is_timeout_code(std::string_view code);
// "ExpiredToken", "ExpiredTokenException", "RequestExpired".
bool is_expired_credentials_code(std::string_view code);

// Whether a send that got no reply (`failure`, the HTTP layer's error) is
// sent again: a refused or failed connect (name lookup included), a temporary
// network error such as a time-out, a connection reset other than while
// reading the reply, a broken pipe, and any failure that is not a network
// error; never the HTTP layer's report that the caller's context ended.
bool is_retryable_send_failure(const core::Error& failure);

// A whole number of seconds from a "Retry-After" header; none otherwise.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value);

// The wait before the next attempt after `retries_made` retries (0, 1 or 2):
// 2^n * (B + random [0, B)), B = 500 ms when throttled else 30 ms; above 300 s
// it becomes 150 s + random [0, 150 s); then `retry_after` is added.
std::chrono::nanoseconds delay(int retries_made, bool throttled,
                               std::optional<std::chrono::seconds> retry_after);

// A random integer in [0, bound) from the process-wide source, seeded from
// the clock at start-up. Safe for concurrent use. `bound` must be positive.
std::int64_t random_below(std::int64_t bound);

}  // namespace aws::retry
