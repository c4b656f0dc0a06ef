// The JSON reader: reads a payload into a record declared with json::field.
//
// Nothing is kept from a payload that is not JSON: the syntax of every byte is
// tested, and a syntax fault anywhere is the reading's error, whatever else the
// reading met. Keys match their field exactly, else without regard to ASCII
// case (the Kelvin sign counting as k, the long s as s); unknown keys are
// passed over, whatever their depth, with no recursion. A repeated key reads
// again into the same field: texts and numbers take the later value, records
// and maps merge, lists are read position by position and then cut to the
// later length. Null leaves a text, number, date-time or record as it is and
// makes a list, map or optional absent. Texts are unescaped and every byte
// that is not valid UTF-8 becomes U+FFFD.
//
// Errors: SyntaxError; WrongKindError for the first value of a kind that its
// target cannot hold (the reading goes on to the end first); DateTimeError,
// which ends the reading at once and wins over a wrong kind met before.
//
// Readings share nothing and may run on many threads at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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
#include "json/type_name.h"

namespace json {

namespace detail {

// The cursor and state of one reading. The reader checks the syntax of every
// byte as it reads; on the first fault it stops (syntax_fault), and read()
// then runs the whole syntax test for the message of the first fault.
class Reader {
 public:
  explicit Reader(std::string_view payload)
      : p_(payload.data()), end_(payload.data() + payload.size()) {}

  // Skips whitespace up to the next token; at the end of the payload notes a
  // fault and gives false.
  bool next_token() {
    if (p_ != end_ && is_token_byte(*p_)) return true;
    // One blank, as after a colon in indented text.
    if (end_ - p_ >= 2 && *p_ == ' ' && is_token_byte(p_[1])) {
      ++p_;
      return true;
    }
    return next_token_after_space();
  }
  const char* position() const { return p_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  // The first byte of the token at the cursor (after next_token()).
  char peek() const { return *p_; }
  void advance() { ++p_; }
  // After a member or an element: takes "," (true: another follows) or
  // `close` (false: the object or list ends); anything else, or the end of
  // the payload, notes a fault and gives false.
  bool next_member(char close) {
    if (!next_token()) return false;
    const char c = *p_++;
    if (c == close) return false;
    if (c != ',' || !next_token()) return syntax_fault();
    return true;
  }
  // Takes the punctuation `c` after optional whitespace, else notes a fault.
  bool expect(char c) {
    if (!next_token() || *p_ != c) return syntax_fault();
    ++p_;
    return true;
  }
  // Notes a fault unless only whitespace is left.
  void expect_end();

  void read_null() { read_literal("null", 4); }
  void read_bool(bool& value) {
    if (*p_ == 't') {
      if (read_literal("true", 4)) value = true;
    } else {
      if (read_literal("false", 5)) value = false;
    }
  }
  // Reads the text at the cursor (a double quote) into `out`.
  void read_string(std::string& out);
  // Reads a key; the view lasts until the next read_key.
  std::string_view read_key();
  // Takes the key at the cursor when it is exactly the N bytes at `key` (ASCII
  // letters and digits), written without escapes.
  template <std::size_t N>
  bool take_key(const char* key) {
    if (static_cast<std::size_t>(end_ - p_) < N + 2 || p_[N + 1] != '"' ||
        std::memcmp(p_ + 1, key, N) != 0) {
      return false;
    }
    p_ += N + 2;
    return true;
  }
  // Passes over the value at the cursor, whatever its kind and depth.
  void skip_value() { (void)raw_value(); }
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
  void fail(ErrorPtr error) { date_time_error_ = std::move(error); }
  bool syntax_fault() {
    syntax_fault_ = true;
    return false;
  }
  // True once the reading has stopped: a syntax fault or a date-time error.
  bool failed() const { return syntax_fault_ || date_time_error_ != nullptr; }
  bool has_syntax_fault() const { return syntax_fault_; }
  // The date-time error, else the first wrong kind, else null.
  ErrorPtr error() const { return date_time_error_ ? date_time_error_ : wrong_kind_; }

 private:
  static bool is_token_byte(char c) { return static_cast<unsigned char>(c) > ' '; }
  bool read_literal(const char* word, std::size_t length);
  bool next_token_after_space();
  std::string wrong_kind_message(std::string_view word, std::string_view type) const;

  const char* p_;
  const char* end_;
  std::string_view context_record_;
  std::string_view context_key_;
  ErrorPtr wrong_kind_;
  ErrorPtr date_time_error_;
  bool syntax_fault_ = false;
  std::string key_scratch_;
};

// True when `key` equals `field_key` without regard to ASCII case, the Kelvin
// sign (U+212A) matching k or K and the long s (U+017F) matching s or S.
bool equal_fold(std::string_view key, std::string_view field_key);

template <Record R>
void read_record(Reader& r, R& record);

template <class T>
void read_value(Reader& r, T& value);

// Reads the list at the cursor (an opening bracket) position by position into
// `list`, then cuts it to the length read.
template <class T>
void read_list(Reader& r, std::vector<T>& list) {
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
          list.reserve(1 + std::min(rest / first_length, 2 * rest / sizeof(T)));
        }
        list.emplace_back();
      }
      T& element = list[n++];
      if constexpr (Record<T>) {
        const char c = r.peek();
        if (c == '{') {
          read_record(r, element);
        } else if (c == 'n') {
          r.read_null();
        } else {
          r.wrong_kind<T>();
        }
      } else {
        read_value(r, element);
      }
      if (r.failed() || !r.next_member(']')) break;
    }
    if (r.failed()) return;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(n), list.end());
  // Give back room that the guess above made in vain.
  if (list.capacity() > 2 * list.size() + 4) list.shrink_to_fit();
}

// Reads the object at the cursor into `map`, keeping the entries it holds.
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
    const char c = r.peek();
    if (c == '"') {
      r.read_string(text);
    } else if (c == 'n') {
      r.read_null();
    } else {
      r.wrong_kind<std::string>();
    }
    if (r.failed()) return;
    map.insert_or_assign(key, std::move(text));
    if (!r.next_member('}')) return;
  }
}

// Reads the value at the cursor into `value` by the rules of its kind.
template <class T>
void read_value(Reader& r, T& value) {
  const char c = r.peek();
  if constexpr (std::is_same_v<T, std::string>) {
    if (c == '"') {
      r.read_string(value);
    } else if (c == 'n') {
      r.read_null();
    } else {
      r.wrong_kind("std::string");
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (c == 't' || c == 'f') {
      r.read_bool(value);
    } else if (c == 'n') {
      r.read_null();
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
      r.read_null();
    } else {
      r.wrong_kind<T>();
    }
  } else if constexpr (std::is_same_v<T, DateTime>) {
    if (c == 'n') {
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
  } else if constexpr (std::is_same_v<T, RawValue>) {
    if (c == 'n') {
      r.read_null();
    } else {
      const std::string_view raw = r.raw_value();
      if (!r.failed()) value.text.assign(raw);
    }
  } else if constexpr (std::is_same_v<T, StringMap>) {
    if (c == '{') {
      read_map(r, value);
    } else if (c == 'n') {
      r.read_null();
      value.clear();
    } else {
      r.wrong_kind<T>();
    }
  } else if constexpr (Record<T>) {
    if (c == '{') {
      read_record(r, value);
    } else if (c == 'n') {
      r.read_null();
    } else {
      r.wrong_kind<T>();
    }
  } else if constexpr (IsOptional<T>::value) {
    if (c == 'n') {
      r.read_null();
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
      r.read_null();
      value.clear();
    } else {
      r.wrong_kind<T>();
    }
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

template <Record R, std::size_t... I>
void read_field(Reader& r, R& record, int index, std::index_sequence<I...>) {
  constexpr auto& fields = R::fields;
  ((index == static_cast<int>(I) ? (r.set_context(R::type_name, std::get<I>(fields).key),
                                    read_value(r, record.*(std::get<I>(fields).member)))
                                 : void()),
   ...);
}

// Reads the object at the cursor (an opening brace) into `record`.
template <Record R>
void read_record(Reader& r, R& record) {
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

// The error of a reading that has stopped or ended.
ErrorPtr reading_error(const Reader& r, std::string_view payload);

}  // namespace detail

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
