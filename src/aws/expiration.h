// The instant at which credentials expire, as credential documents and AWS STS
// replies give it.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"

namespace aws {

// A text that is not an RFC 3339 date-time.
class ExpirationError final : public core::Error {
 public:
  explicit ExpirationError(std::string_view value) : value_(value) {}
  std::string text() const override;
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

// Reads an RFC 3339 date-time ("2024-01-02T03:04:05Z"): a four-digit year,
// two-digit month, day, hours, minutes and seconds, "T" or "t", an optional
// fraction of one or more digits (the first nine count), and "Z", "z" or an
// offset "+hh:mm" / "-hh:mm". Month 1 to 12, day 1 to 31 (not checked against
// the month: a day past the month's end runs into the next), hour 0 to 23,
// minute 0 to 59, second 0 to 60 (a leap second). Anything else fails with an
// ExpirationError.
//
// This is not the JSON reader's date-time (json::parse_date_time), which
// follows the event's own rules: upper-case "T" and "Z" only, hours of one
// digit too, no leap second, and the day checked against the month.
std::expected<std::chrono::system_clock::time_point, core::ErrorPtr> parse_expiration(
    std::string_view text);

}  // namespace aws
