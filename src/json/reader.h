// The JSON reader: reads a payload into a record declared with json::field.
//
// The whole payload is first tested against the JSON syntax; then its members
// are read into the record's fields. Keys match their field exactly, else
// without regard to ASCII case (the Kelvin sign counting as k, the long s as
// s); unknown keys are passed over. A repeated key reads again into the same
// field: texts and numbers take the later value, records and maps merge, lists
// are read position by position and then cut to the later length. Null leaves
// a text, number, date-time or record as it is and makes a list, map or
// optional absent. Texts are unescaped and every byte that is not valid UTF-8
// becomes U+FFFD.
//
// Errors: SyntaxError; WrongKindError for the first value of a kind that its
// target cannot hold (the reading goes on to the end first); DateTimeError,
// which ends the reading at once and wins over a wrong kind met before.
//
// Readings share nothing and may run on many threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/date_time.h"
#include "json/error.h"
#include "json/record.h"
#include "json/syntax.h"
#include "json/type_name.h"

namespace json {

namespace detail {

// The cursor and state of one reading over a payload that passed the syntax
// test, so that no primitive here checks syntax again.
class Reader {
 public:
  explicit Reader(std::string_view payload)
      : p_(payload.data()), end_(payload.data() + payload.size()) {}

  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }
  // The first byte of the value, key or punctuation at the cursor.
  char peek() const { return *p_; }
  void advance() { ++p_; }
  void skip_null() { p_ += 4; }
  bool read_bool() {
    bool value = *p_ == 't';
    p_ += value ? 4 : 5;
    return value;
  }

  // Reads the text at the cursor into `out` (replacing what it held).
  void read_string(std::string& out);
  // Reads a key; the view lasts until the next read_key.
  std::string_view read_key();
  // Passes over the value at the cursor, whatever its kind and depth.
  void skip_value();
  // Passes over the value at the cursor and gives its text as written.
  std::string_view raw_value();
  // Reads the number at the cursor into `out` when it is an integer written
  // without point or exponent within [min, max]; otherwise notes a wrong kind.
  bool read_integer(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view type);

  // Notes a value of the wrong kind at the cursor (when it is the first) and
  // passes over it.
  void wrong_kind(std::string_view type);
  template <class T>
  void wrong_kind() {
    if (wrong_kind_) {
      skip_value();
    } else {
      wrong_kind(type_name_of<T>());
    }
  }

  void set_context(std::string_view record, std::string_view key) {
    context_record_ = record;
    context_key_ = key;
  }
  std::pair<std::string_view, std::string_view> context() const {
    return {context_record_, context_key_};
  }
  void restore_context(std::pair<std::string_view, std::string_view> saved) {
    context_record_ = saved.first;
    context_key_ = saved.second;
  }

  // A date-time error ends the reading at once.
  void fail(ErrorPtr error) { failed_ = std::move(error); }
  bool failed() const { return failed_ != nullptr; }
  // The error of the reading, if any: the date-time error, else the first
  // wrong kind.
  ErrorPtr error() const;

 private:
  std::string wrong_kind_message(std::string_view word, std::string_view type) const;
  static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  const char* p_;
  const char* end_;
  std::string_view context_record_;
  std::string_view context_key_;
  ErrorPtr wrong_kind_;
  ErrorPtr failed_;
  std::string key_scratch_;
};

// True when `key` equals `field_key` without regard to ASCII case, the Kelvin
// sign (U+212A) matching k or K and the long s (U+017F) matching s or S.
bool equal_fold(std::string_view key, std::string_view field_key);

template <Record R>
void read_record(Reader& r, R& record);

template <class T>
void read_value(Reader& r, T& value);

template <class T>
void read_list(Reader& r, std::vector<T>& list) {
  r.advance();
  r.skip_ws();
  std::size_t n = 0;
  if (r.peek() != ']') {
    for (;;) {
      if (n >= list.size()) list.emplace_back();
      T& element = list[n++];
      if constexpr (Record<T>) {
        char c = r.peek();
        if (c == '{') {
          read_record(r, element);
        } else if (c == 'n') {
          r.skip_null();
        } else {
          r.wrong_kind<T>();
        }
      } else {
        read_value(r, element);
      }
      if (r.failed()) return;
      r.skip_ws();
      if (r.peek() == ']') break;
      r.advance();
      r.skip_ws();
    }
  }
  r.advance();
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(n), list.end());
}

inline void read_map(Reader& r, StringMap& map) {
  r.advance();
  r.skip_ws();
  if (r.peek() == '}') {
    r.advance();
    return;
  }
  std::string key;
  for (;;) {
    r.read_string(key);
    r.skip_ws();
    r.advance();  // ':'
    r.skip_ws();
    std::string text;
    char c = r.peek();
    if (c == '"') {
      r.read_string(text);
    } else if (c == 'n') {
      r.skip_null();
    } else {
      r.wrong_kind<std::string>();
    }
    map.insert_or_assign(key, std::move(text));
    r.skip_ws();
    if (r.peek() == '}') break;
    r.advance();
    r.skip_ws();
  }
  r.advance();
}

template <class T>
void read_value(Reader& r, T& value) {
  const char c = r.peek();
  if constexpr (std::is_same_v<T, std::string>) {
    if (c == '"') {
      r.read_string(value);
    } else if (c == 'n') {
      r.skip_null();
    } else {
      r.wrong_kind("std::string");
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (c == 't' || c == 'f') {
      value = r.read_bool();
    } else if (c == 'n') {
      r.skip_null();
    } else {
      r.wrong_kind("bool");
    }
  } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::int32_t>) {
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::int64_t number = 0;
      if (r.read_integer(number, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                         std::is_same_v<T, std::int64_t> ? "std::int64_t" : "std::int32_t")) {
        value = static_cast<T>(number);
      }
    } else if (c == 'n') {
      r.skip_null();
    } else {
      r.wrong_kind<T>();
    }
  } else if constexpr (std::is_same_v<T, DateTime>) {
    if (c == 'n') {
      r.skip_null();
      return;
    }
    auto parsed = parse_date_time(r.raw_value());
    if (parsed) {
      value = *parsed;
    } else {
      r.fail(std::move(parsed.error()));
    }
  } else if constexpr (std::is_same_v<T, RawValue>) {
    if (c == 'n') {
      r.skip_null();
    } else {
      value.text.assign(r.raw_value());
    }
  } else if constexpr (std::is_same_v<T, StringMap>) {
    if (c == '{') {
      read_map(r, value);
    } else if (c == 'n') {
      r.skip_null();
      value.clear();
    } else {
      r.wrong_kind<T>();
    }
  } else if constexpr (Record<T>) {
    if (c == '{') {
      read_record(r, value);
    } else if (c == 'n') {
      r.skip_null();
    } else {
      r.wrong_kind<T>();
    }
  } else if constexpr (IsOptional<T>::value) {
    if (c == 'n') {
      r.skip_null();
      value.reset();
    } else {
      if (!value.has_value()) value.emplace();
      read_value(r, *value);
    }
  } else {
    static_assert(IsVector<T>::value, "not a JSON member kind");
    if (c == '[') {
      read_list(r, value);
    } else if (c == 'n') {
      r.skip_null();
      value.clear();
    } else {
      r.wrong_kind<T>();
    }
  }
}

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

template <Record R, std::size_t... I>
void read_field(Reader& r, R& record, int index, std::index_sequence<I...>) {
  constexpr auto& fields = R::fields;
  ((index == static_cast<int>(I) ? (r.set_context(R::type_name, std::get<I>(fields).key),
                                    read_value(r, record.*(std::get<I>(fields).member)))
                                 : void()),
   ...);
}

template <Record R>
void read_record(Reader& r, R& record) {
  using Indices =
      std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(R::fields)>>>;
  r.advance();
  r.skip_ws();
  if (r.peek() == '}') {
    r.advance();
    return;
  }
  for (;;) {
    const int index = find_field<R>(r.read_key(), Indices{});
    r.skip_ws();
    r.advance();  // ':'
    r.skip_ws();
    if (index < 0) {
      r.skip_value();
    } else {
      const auto saved = r.context();
      read_field(r, record, index, Indices{});
      r.restore_context(saved);
      if (r.failed()) return;
    }
    r.skip_ws();
    if (r.peek() == '}') break;
    r.advance();
    r.skip_ws();
  }
  r.advance();
}

}  // namespace detail

// Reads `payload` into a new R. JSON null gives std::nullopt; an object gives
// the record; any other value, or a fault, gives the error.
template <Record R>
std::expected<std::optional<R>, ErrorPtr> read(std::string_view payload) {
  if (ErrorPtr error = check_syntax(payload)) return std::unexpected(std::move(error));
  detail::Reader r(payload);
  r.skip_ws();
  const char c = r.peek();
  if (c == 'n') return std::optional<R>();
  std::optional<R> result;
  if (c == '{') {
    result.emplace();
    detail::read_record(r, *result);
  } else {
    r.wrong_kind(R::type_name);
  }
  if (ErrorPtr error = r.error()) return std::unexpected(std::move(error));
  return result;
}

}  // namespace json
