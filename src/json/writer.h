// The JSON text writer: writes a record declared with json::field
// (json/record.h) as compact text.
//
// What write() promises: no blank or line break between tokens; a record's
// fields in declaration order, each key as it stands (fields marked omit_empty
// left out when empty); map entries in ascending byte order of their keys;
// lists in their order; an absent record, list, map or optional as null;
// integers in plain decimal; date-times as json/date_time.h writes them; raw
// values as they stand (null when empty); texts by append_string.
//
// Writing keeps no state between calls and is safe to run on many threads at
// once. It fails only for a date-time whose year lies outside 0 to 9999
// (YearOutOfRangeError), and then gives no text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/detail/write_value.h"
#include "json/error.h"
#include "json/record.h"

namespace json {

// Appends `text` as a JSON text between double quotes: a quote or backslash
// gets a backslash; line feed, carriage return and tab become \n, \r and \t;
// other bytes below 0x20 and <, > and & become \u00XX (lower-case hex);
// U+2028 and U+2029 become \u2028 and \u2029; each byte that is not part of
// valid UTF-8 becomes \ufffd; everything else is copied unchanged.
void append_string(std::string& out, std::string_view text);

// Appends a signed integer in plain decimal.
void append_int(std::string& out, std::int64_t value);

// The JSON text of `record`.
template <Record R>
std::expected<std::string, ErrorPtr> write(const R& record) {
  return detail::finish(record);
}

// The JSON text of `record`, or null when it is absent.
template <Record R>
std::expected<std::string, ErrorPtr> write(const std::optional<R>& record) {
  return detail::finish(record);
}

}  // namespace json
