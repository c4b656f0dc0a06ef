// Writing a member as JSON text, one overload of write_value (and of is_empty,
// for fields marked omit_empty) per member kind, and the records that hold
// them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/date_time.h"
#include "json/error.h"
#include "json/record.h"

namespace json {

void append_string(std::string& out, std::string_view text);
void append_int(std::string& out, std::int64_t value);

namespace detail {

ErrorPtr year_out_of_range_error();

// The text written so far, and whether a date-time could not be written.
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

// Whether a field marked omit_empty is left out: false, 0, an empty text or
// raw value, a list or map that is absent or has no entries. Nested records and
// date-times are never empty.
inline bool is_empty(const std::string& value) { return value.empty(); }
inline bool is_empty(std::int64_t value) { return value == 0; }
inline bool is_empty(std::int32_t value) { return value == 0; }
inline bool is_empty(bool value) { return !value; }
inline bool is_empty(const DateTime&) { return false; }
inline bool is_empty(const RawValue& value) { return value.text.empty(); }
inline bool is_empty(const StringMap& value) { return value.empty(); }
template <Record R>
bool is_empty(const R&) {
  return false;
}
template <Record R>
bool is_empty(const std::vector<R>& value) {
  return value.empty();
}
template <class T>
bool is_empty(const std::optional<T>& value) {
  return !value.has_value() || is_empty(*value);
}

template <Record R>
void write_record(WriteState& w, const R& record);

// Text: escaped by append_string.
inline void write_value(WriteState& w, const std::string& value) { append_string(w.out, value); }

inline void write_value(WriteState& w, std::int64_t value) { append_int(w.out, value); }
inline void write_value(WriteState& w, std::int32_t value) { append_int(w.out, value); }

inline void write_value(WriteState& w, bool value) {
  w.out.append(value ? std::string_view("true") : std::string_view("false"));
}

inline void write_value(WriteState& w, const DateTime& value) {
  if (!append_date_time(w.out, value)) w.year_out_of_range = true;
}

// Raw value: as it stands; null when empty.
inline void write_value(WriteState& w, const RawValue& value) {
  w.out.append(value.text.empty() ? std::string_view("null") : std::string_view(value.text));
}

// Map of text to text: its entries in the map's order, ascending bytes.
inline void write_value(WriteState& w, const StringMap& value) {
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
}

template <Record R>
void write_value(WriteState& w, const R& value) {
  write_record(w, value);
}

template <Record R>
void write_value(WriteState& w, const std::vector<R>& value) {
  w.out.push_back('[');
  bool first = true;
  for (const auto& element : value) {
    if (!first) w.out.push_back(',');
    first = false;
    write_value(w, element);
  }
  w.out.push_back(']');
}

// Optional: null when absent.
template <class T>
void write_value(WriteState& w, const std::optional<T>& value) {
  if (value.has_value()) {
    write_value(w, *value);
  } else {
    w.out.append("null");
  }
}

template <Record R, std::size_t... I>
void write_fields(WriteState& w, const R& record, std::index_sequence<I...>) {
  constexpr auto& fields = R::fields;
  constexpr bool any_omitted = (std::get<I>(fields).omit_empty || ...);
  if constexpr (!any_omitted) {
    // Every field is written: the separator is part of each key's text.
    ((w.out.append(KeyText<R, I, (I == 0 ? '{' : ',')>::text),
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

// Record: its fields in declaration order.
template <Record R>
void write_record(WriteState& w, const R& record) {
  if constexpr (CheckedRecord<R>::ok) {
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(R::fields)>>;
    write_fields(w, record, std::make_index_sequence<n>{});
  }
}

// The text of `value`, or the error when a date-time could not be written.
template <class T>
std::expected<std::string, ErrorPtr> finish(const T& value) {
  WriteState w;
  w.out.reserve(1024);
  write_value(w, value);
  if (w.year_out_of_range) return std::unexpected(year_out_of_range_error());
  return std::move(w.out);
}

}  // namespace detail
}  // namespace json
