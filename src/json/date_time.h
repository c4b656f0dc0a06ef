// Date-times as JSON carries them: RFC 3339 in the offset they were read with.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "json/error.h"

namespace json {

// A date and time of day in a stated offset from UTC. Every field is that of
// the date-time in its own offset; nothing converts it to UTC. The default
// value is the zero date-time, 0001-01-01T00:00:00Z.
struct DateTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int nanosecond = 0;      // 0 to 999 999 999
  int offset_minutes = 0;  // east of UTC positive; 0 for UTC

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Reads a date-time from the JSON text of a value exactly as written (a JSON
// text with its double quotes, escapes not resolved): a four-digit year, two-
// digit month and day, "T", hours of one or two digits, two-digit minutes and
// seconds, an optional fraction of which the first nine digits count, and "Z"
// or an offset "+hh:mm" / "-hh:mm". Anything else gives a DateTimeError whose
// message names the pattern "YYYY-MM-DDThh:mm:ssTZD" (in its double quotes)
// and the element that failed, or says which value is out of range.
std::expected<DateTime, ErrorPtr> parse_date_time(std::string_view raw);

// Appends the date-time as RFC 3339 between double quotes. Returns false, and
// appends nothing, when its year lies outside 0 to 9999.
bool append_date_time(std::string& out, const DateTime& value);

}  // namespace json
