// The JSON reader: reads a payload into a record declared with json::field
// (json/record.h).
//
// What read() promises:
// - Nothing is kept from a payload that is not JSON: the syntax of every byte
//   is tested, and a syntax fault anywhere is the reading's error, whatever
//   else the reading met.
// - Keys match their field exactly, else without regard to ASCII case (the
//   Kelvin sign counting as k, the long s as s); unknown keys are passed over,
//   whatever their depth, with no recursion.
// - A repeated key reads again into the same field: texts, numbers and
//   date-times take the later value, records and maps merge, lists are read
//   position by position into the records there and then cut to the later
//   length.
// - Null leaves a text, number, boolean, date-time, raw value or record as it
//   is and makes a list, map or optional absent (a list or map that is not
//   optional is emptied). A null value inside a map gives an empty text.
// - Texts are unescaped and every byte that is not valid UTF-8 becomes U+FFFD.
// - An integer must be written without point or exponent and lie in the range
//   of its member; a date-time is read from its text as written
//   (json/date_time.h).
//
// Errors: SyntaxError; WrongKindError for the first value of a kind that its
// target cannot hold (the reading goes on to the end first); DateTimeError,
// which ends the reading at once and wins over a wrong kind met before.
//
// Readings share nothing and may run on many threads at once.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "json/detail/read_value.h"
#include "json/detail/reader.h"
#include "json/error.h"
#include "json/record.h"

namespace json {

// Reads `payload` into a new R. JSON null gives std::nullopt; an object gives
// the record; any other value, or a fault, gives the error.
template <Record R>
std::expected<std::optional<R>, ErrorPtr> read(std::string_view payload) {
  detail::Reader r(payload);
  std::optional<R> result;
  if (r.next_token()) {
    const char c = r.peek();
    if (c == 'n') {
      r.read_null();
    } else if (c == '{') {
      result.emplace();
      detail::read_record(r, *result);
    } else {
      r.wrong_kind(R::type_name);
    }
    if (!r.failed()) r.expect_end();
  }
  if (ErrorPtr error = detail::reading_error(r, payload)) return std::unexpected(std::move(error));
  return result;
}

}  // namespace json
