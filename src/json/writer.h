// The JSON text writer: compact text, fields in declaration order, map keys in
// ascending byte order, and one fixed escaping of texts.
//
// Writing keeps no state between calls and is safe to run on many threads at
// once. It fails only for a date-time whose year lies outside 0 to 9999
// (YearOutOfRangeError), and then gives no text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/date_time.h"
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

namespace detail {

ErrorPtr year_out_of_range_error();

struct WriteState {
  std::string out;
  bool year_out_of_range = false;
};

// "{\"key\":" or ",\"key\":" for field I of R, made at compile time.
template <class R, std::size_t I, char Lead>
struct KeyText {
  static constexpr std::string_view key = std::get<I>(R::fields).key;
  static constexpr std::array<char, key.size() + 4> chars = [] {
    std::array<char, key.size() + 4> a{};
    a[0] = Lead;
    a[1] = '"';
    for (std::size_t i = 0; i < key.size(); ++i) a[i + 2] = key[i];
    a[key.size() + 2] = '"';
    a[key.size() + 3] = ':';
    return a;
  }();
  static constexpr std::string_view text{chars.data(), chars.size()};
};

template <class T>
bool is_empty(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_integral_v<T>) {
    return value == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value.empty();
  } else if constexpr (std::is_same_v<T, RawValue>) {
    return value.text.empty();
  } else if constexpr (std::is_same_v<T, StringMap>) {
    return value.empty();
  } else if constexpr (requires {
                         typename T::value_type;
                         value.has_value();
                       }) {
    return !value.has_value() || is_empty(*value);
  } else if constexpr (requires {
                         value.begin();
                         value.size();
                       }) {
    return value.empty();
  } else {
    return false;  // nested records and date-times are never empty
  }
}

template <Record R>
void write_record(WriteState& w, const R& record);

template <class T>
void write_value(WriteState& w, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    append_string(w.out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.out.append(value ? std::string_view("true") : std::string_view("false"));
  } else if constexpr (std::is_integral_v<T>) {
    append_int(w.out, value);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    if (!append_date_time(w.out, value)) w.year_out_of_range = true;
  } else if constexpr (std::is_same_v<T, RawValue>) {
    w.out.append(value.text.empty() ? std::string_view("null") : std::string_view(value.text));
  } else if constexpr (std::is_same_v<T, StringMap>) {
    w.out.push_back('{');
    bool first = true;
    for (const auto& [key, text] : value) {
      if (!first) w.out.push_back(',');
      first = false;
      append_string(w.out, key);
      w.out.push_back(':');
      append_string(w.out, text);
    }
    w.out.push_back('}');
  } else if constexpr (Record<T>) {
    write_record(w, value);
  } else if constexpr (requires {
                         value.has_value();
                         *value;
                       }) {
    if (value.has_value()) {
      write_value(w, *value);
    } else {
      w.out.append("null");
    }
  } else {
    w.out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) w.out.push_back(',');
      first = false;
      write_value(w, element);
    }
    w.out.push_back(']');
  }
}

template <Record R, std::size_t... I>
void write_fields(WriteState& w, const R& record, std::index_sequence<I...>) {
  constexpr auto& fields = R::fields;
  constexpr bool any_omitted = (std::get<I>(fields).omit_empty || ...);
  if constexpr (!any_omitted) {
    // Every field is written: the separator is part of each key's text.
    ((w.out.append(KeyText < R, I, I == 0 ? '{' : ',' > ::text),
      write_value(w, record.*(std::get<I>(fields).member))),
     ...);
  } else {
    w.out.push_back('{');
    bool first = true;
    auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      const auto& value = record.*(std::get<J>(fields).member);
      if (std::get<J>(fields).omit_empty && is_empty(value)) return;
      w.out.append(KeyText<R, J, ','>::text.substr(first ? 1 : 0));
      first = false;
      write_value(w, value);
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }
  if constexpr (sizeof...(I) == 0) w.out.push_back('{');
  w.out.push_back('}');
}

template <Record R>
void write_record(WriteState& w, const R& record) {
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(R::fields)>>;
  write_fields(w, record, std::make_index_sequence<n>{});
}

template <class T>
std::expected<std::string, ErrorPtr> finish(const T& value) {
  WriteState w;
  w.out.reserve(1024);
  write_value(w, value);
  if (w.year_out_of_range) return std::unexpected(year_out_of_range_error());
  return std::move(w.out);
}

}  // namespace detail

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
