// Reading a JSON value into a member, one overload of read_value per member
// kind, and the records, lists and maps that hold them. Each takes the value
// at the cursor (after next_token()), reads it by the rules of its kind
// (json/reader.h), and leaves the cursor after it; a fault or a date-time
// error stops it where it stands.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/date_time.h"
#include "json/detail/reader.h"
#include "json/record.h"

namespace json::detail {

template <Record R>
void read_record(Reader& r, R& record);

// Text: stored with its escapes resolved.
inline void read_value(Reader& r, std::string& value) {
  const char c = r.peek();
  if (c == '"') {
    r.read_string(value);
  } else if (c == 'n') {
    r.read_null();
  } else {
    r.wrong_kind("std::string");
  }
}

inline void read_value(Reader& r, bool& value) {
  const char c = r.peek();
  if (c == 't' || c == 'f') {
    r.read_bool(value);
  } else if (c == 'n') {
    r.read_null();
  } else {
    r.wrong_kind("bool");
  }
}

// Signed integer: a number written without point or exponent, in range.
template <class T>
requires std::same_as<T, std::int64_t> || std::same_as<T, std::int32_t>
void read_value(Reader& r, T& value) {
  const char c = r.peek();
  if (c == '-' || (c >= '0' && c <= '9')) {
    std::int64_t number = 0;
    if (r.read_integer(number, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                       std::is_same_v<T, std::int64_t> ? "std::int64_t" : "std::int32_t")) {
      value = static_cast<T>(number);
    }
  } else if (c == 'n') {
    r.read_null();
  } else {
    r.wrong_kind<T>();
  }
}

// Date-time: read from the value's text as written; any failure ends the
// reading.
inline void read_value(Reader& r, DateTime& value) {
  if (r.peek() == 'n') {
    r.read_null();
    return;
  }
  const std::string_view raw = r.raw_value();
  if (r.failed()) return;
  auto parsed = parse_date_time(raw);
  if (parsed) {
    value = *parsed;
  } else {
    r.fail(std::move(parsed.error()));
  }
}

// Raw value: any kind, kept as written.
inline void read_value(Reader& r, RawValue& value) {
  if (r.peek() == 'n') {
    r.read_null();
  } else {
    const std::string_view raw = r.raw_value();
    if (!r.failed()) value.text.assign(raw);
  }
}

// Reads the object at the cursor (an opening brace) into `map`, keeping the
// entries it holds; a null value gives an empty text.
inline void read_map(Reader& r, StringMap& map) {
  r.advance();
  if (!r.next_token()) return;
  if (r.peek() == '}') {
    r.advance();
    return;
  }
  std::string key;
  for (;;) {
    if (r.peek() != '"') {
      r.syntax_fault();
      return;
    }
    r.read_string(key);
    if (r.failed() || !r.expect(':') || !r.next_token()) return;
    std::string text;
    read_value(r, text);
    if (r.failed()) return;
    map.insert_or_assign(key, std::move(text));
    if (!r.next_member('}')) return;
  }
}

// Map of text to text: null empties it.
inline void read_value(Reader& r, StringMap& value) {
  const char c = r.peek();
  if (c == '{') {
    read_map(r, value);
  } else if (c == 'n') {
    r.read_null();
    value.clear();
  } else {
    r.wrong_kind<StringMap>();
  }
}

// Nested record: read into the fields it holds; null leaves it as it is.
template <Record R>
void read_value(Reader& r, R& value) {
  const char c = r.peek();
  if (c == '{') {
    read_record(r, value);
  } else if (c == 'n') {
    r.read_null();
  } else {
    r.wrong_kind<R>();
  }
}

// Reads the list at the cursor (an opening bracket) position by position into
// the records of `list`, then cuts it to the length read.
template <Record R>
void read_list(Reader& r, std::vector<R>& list) {
  r.advance();
  if (!r.next_token()) return;
  std::size_t n = 0;
  const char* const first = r.position();
  if (r.peek() == ']') {
    r.advance();
  } else {
    for (;;) {
      if (n >= list.size()) {
        // Room for as many elements as the rest of the payload would hold if
        // each were as long as the first, within twice its size in memory.
        if (n == 1 && list.capacity() < 2) {
          const auto first_length = static_cast<std::size_t>(r.position() - first);
          const std::size_t rest = r.remaining();
          list.reserve(1 + std::min(rest / first_length, 2 * rest / sizeof(R)));
        }
        list.emplace_back();
      }
      read_value(r, list[n++]);
      if (r.failed() || !r.next_member(']')) break;
    }
    if (r.failed()) return;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(n), list.end());
  // Give back room that the guess above made in vain.
  if (list.capacity() > 2 * list.size() + 4) list.shrink_to_fit();
}

// List of records: null empties it.
template <Record R>
void read_value(Reader& r, std::vector<R>& value) {
  const char c = r.peek();
  if (c == '[') {
    read_list(r, value);
  } else if (c == 'n') {
    r.read_null();
    value.clear();
  } else {
    r.wrong_kind<std::vector<R>>();
  }
}

// Optional: null makes it absent; any other value makes it present and is
// read into what it holds.
template <class T>
void read_value(Reader& r, std::optional<T>& value) {
  if (r.peek() == 'n') {
    r.read_null();
    value.reset();
  } else {
    if (!value.has_value()) value.emplace();
    read_value(r, *value);
  }
}

// The index of the field that `key` names, or -1.
template <Record R, std::size_t... I>
int find_field(std::string_view key, std::index_sequence<I...>) {
  constexpr auto& fields = R::fields;
  int found = -1;
  ((found < 0 && key == std::get<I>(fields).key ? (found = static_cast<int>(I)) : 0), ...);
  if (found < 0) {
    ((found < 0 && equal_fold(key, std::get<I>(fields).key) ? (found = static_cast<int>(I)) : 0),
     ...);
  }
  return found;
}

// Takes the key of field `expected` when it stands at the cursor as written.
template <Record R, std::size_t... I>
bool take_field_key(Reader& r, std::size_t expected, std::index_sequence<I...>) {
  constexpr auto& fields = R::fields;
  bool taken = false;
  ((expected == I ? (taken = r.template take_key<std::get<I>(fields).key.size()>(
                         std::get<I>(fields).key.data()))
                  : false),
   ...);
  return taken;
}

// Reads the value at the cursor into field `index` of `record`, in the field
// context of that field.
template <Record R, std::size_t... I>
void read_field(Reader& r, R& record, int index, std::index_sequence<I...>) {
  constexpr auto& fields = R::fields;
  ((index == static_cast<int>(I) ? (r.set_context(R::type_name, std::get<I>(fields).key),
                                    read_value(r, record.*(std::get<I>(fields).member)))
                                 : void()),
   ...);
}

// Reads the object at the cursor (an opening brace) into `record`: members
// whose key names no field are passed over.
template <Record R>
void read_record(Reader& r, R& record) {
  if constexpr (CheckedRecord<R>::ok) {
    using Indices =
        std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(R::fields)>>>;
    r.advance();
    if (!r.next_token()) return;
    if (r.peek() == '}') {
      r.advance();
      return;
    }
    // Members mostly come in declaration order: the key of the field after the
    // last one found is tried first, straight against the payload.
    std::size_t expected = 0;
    for (;;) {
      if (r.peek() != '"') {
        r.syntax_fault();
        return;
      }
      int index;
      if (take_field_key<R>(r, expected, Indices{})) {
        index = static_cast<int>(expected);
      } else {
        const std::string_view key = r.read_key();
        if (r.failed()) return;
        index = find_field<R>(key, Indices{});
      }
      if (!r.expect(':') || !r.next_token()) return;
      expected = static_cast<std::size_t>(index + 1);
      if (index < 0) {
        r.skip_value();
      } else {
        const auto saved = r.context();
        read_field(r, record, index, Indices{});
        r.restore_context(saved);
      }
      if (r.failed() || !r.next_member('}')) return;
    }
  }
}

}  // namespace json::detail
