// The cursor and state of one reading, for the overloads in read_value.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "json/detail/type_name.h"
#include "json/error.h"

namespace json::detail {

// The reader checks the syntax of every byte as it reads; on the first fault
// it stops (syntax_fault), and reading_error() then runs the whole syntax test
// for the message of the first fault in the payload. Not shared between
// threads.
class Reader {
 public:
  explicit Reader(std::string_view payload)
      : p_(payload.data()), end_(payload.data() + payload.size()) {}

  // Skips whitespace up to the next token; at the end of the payload notes a
  // fault and gives false.
  bool next_token() {
    if (p_ != end_ && is_token_byte(*p_)) return true;
    // A single blank before the token (as after the colon of indented text)
    // is taken without the search.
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
  // Takes the key at the cursor when it is exactly the N bytes at `key`,
  // written without escapes (a verbatim key never needs one).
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
  // without point or exponent within [min, max]; otherwise notes a wrong kind
  // whose message shows the number and `type`.
  bool read_integer(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view type);

  // Notes a value of the wrong kind for a target of `type` at the cursor
  // (when it is the first) and passes over it.
  void wrong_kind(std::string_view type);
  template <class T>
  void wrong_kind() {
    if (wrong_kind_) {
      skip_value();
    } else {
      wrong_kind(type_name_of<T>());
    }
  }

  // The field context of wrong-kind messages: the record's type name and the
  // key of the field being read; empty for the payload as a whole.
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

// The error of a reading that has stopped or ended: the first syntax fault of
// `payload` if there is one, else the reader's own error, else null.
ErrorPtr reading_error(const Reader& r, std::string_view payload);

}  // namespace json::detail
