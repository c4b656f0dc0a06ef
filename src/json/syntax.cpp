/*
 * Validates JSON text without building any value. check_syntax skips outer blanks and hands the
 * cursor to check_value, which walks nested objects and arrays as a goto state machine and calls
 * check_string_rest, check_number and check_literal for scalars. Each checker advances the
 * caller's cursor `p` through a reference and returns a null ErrorPtr on success, or an error
 * naming the first faulty byte. Messages come from invalid() with show_byte, or are the one shared
 * unexpected_end() error.
 */
#include "json/syntax.h"

#include <memory>
#include <string>

#include "core/ascii.h"
#include "json/detail/scan.h"
#include "json/detail/syntax.h"

namespace json {
namespace {

// The faulty byte as the message shows it, between apostrophes: the byte read
// as the character U+0000 to U+00FF, escaped where it is not printable.
std::string show_byte(unsigned char c) {
  using core::ascii::kHexLower;
  std::string s = "'";
  if (c == '\'') {
    s += "\\'";
  } else if (c == '\\') {
    s += "\\\\";
  } else if (c >= 0x20 && c <= 0x7E) {
    s += static_cast<char>(c);
  } else if (c >= 0x07 && c <= 0x0D) {
    s += '\\';
    s += "abtnvfr"[c - 0x07];
  } else if (c < 0x20) {
    s += "\\x";
    s += kHexLower[c >> 4];
    s += kHexLower[c & 15];
  } else if (c <= 0xA0 || c == 0xAD) {
    s += "\\u00";
    s += kHexLower[c >> 4];
    s += kHexLower[c & 15];
  } else {
    // The rest, 0xA1 to 0xFF, become the two-byte UTF-8 form of U+00A1 to U+00FF: for 0xFF, 0xC0|3
    // is C3 and 0x80|0x3F is BF.
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  s += '\'';
  return s;
}

ErrorPtr invalid(unsigned char c, const char* context) {
  return std::make_shared<SyntaxError>("invalid character " + show_byte(c) + " " + context);
}

ErrorPtr unexpected_end() {
  static const ErrorPtr error = std::make_shared<SyntaxError>("unexpected end of JSON input");
  return error;
}

using Byte = unsigned char;

// At the end of the payload the test goes on as though one blank followed:
// where a blank is itself a fault, that fault is reported.
constexpr Byte kEndBlank = ' ';

}  // namespace

namespace detail {

// Expects `p` just past an opening quote and on success leaves it after the closing quote. A
// backslash as the very last byte is reported as the blank.
ErrorPtr check_string_rest(const Byte*& p, const Byte* end) {
  for (;;) {
    p = detail::find_string_stop<true, false>(p, end);
    if (p == end) return unexpected_end();
    const Byte c = *p++;
    if (c == '"') return nullptr;
    if (c < 0x20) return invalid(c, "in string literal");
    // `c` is a backslash: the escape follows.
    if (p == end) return invalid(kEndBlank, "in string escape code");
    switch (*p) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p;
        break;
      case 'u':
        ++p;
        for (int i = 0; i < 4; ++i, ++p) {
          const Byte h = p == end ? kEndBlank : *p;
          if (core::ascii::hex_value(h) < 0)
            return invalid(h, "in \\u hexadecimal character escape");
        }
        break;
      default:
        return invalid(*p, "in string escape code");
    }
  }
}

// Expects `p` on '-' or a digit, as check_value ensures. Leaves `p` after the number's last byte
// without judging what follows: in 01 it stops after the 0, and the caller reports the 1.
ErrorPtr check_number(const Byte*& p, const Byte* end) {
  if (*p == '-') {
    ++p;
    const Byte c = p == end ? kEndBlank : *p;
    if (!core::ascii::is_digit(c)) return invalid(c, "in numeric literal");
  }
  if (*p++ != '0') {
    while (p < end && core::ascii::is_digit(*p)) ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    const Byte c = p == end ? kEndBlank : *p;
    if (!core::ascii::is_digit(c)) return invalid(c, "after decimal point in numeric literal");
    while (p < end && core::ascii::is_digit(*p)) ++p;
  }
  // The exponent takes an optional sign and then at least one digit, so 1e+x and 1Ex both fail at
  // x.
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const Byte c = p == end ? kEndBlank : *p;
    if (!core::ascii::is_digit(c)) return invalid(c, "in exponent of numeric literal");
    while (p < end && core::ascii::is_digit(*p)) ++p;
  }
  return nullptr;
}

namespace {

// Checks a literal whose first letter is at `p`.
ErrorPtr check_literal(const Byte*& p, const Byte* end) {
  const char* word;
  const char* const* contexts;
  // Each table holds the message for the second, third and later letters, hence the index i - 1;
  // kNull lists the 'l' message twice because the word has two.
  static const char* const kTrue[] = {"in literal true (expecting 'r')",
                                      "in literal true (expecting 'u')",
                                      "in literal true (expecting 'e')"};
  static const char* const kFalse[] = {
      "in literal false (expecting 'a')", "in literal false (expecting 'l')",
      "in literal false (expecting 's')", "in literal false (expecting 'e')"};
  static const char* const kNull[] = {"in literal null (expecting 'u')",
                                      "in literal null (expecting 'l')",
                                      "in literal null (expecting 'l')"};
  switch (*p) {
    case 't':
      word = "true";
      contexts = kTrue;
      break;
    case 'f':
      word = "false";
      contexts = kFalse;
      break;
    default:
      word = "null";
      contexts = kNull;
      break;
  }
  ++p;
  for (int i = 1; word[i] != '\0'; ++i, ++p) {
    const Byte c = p == end ? kEndBlank : *p;
    // For trx: at i = 1 'r' matches, at i = 2 'x' is not 'u', so kTrue[1] is reported.
    if (c != static_cast<Byte>(word[i])) return invalid(c, contexts[i - 1]);
  }
  return nullptr;
}

}  // namespace

// Checks one value without recursion: `open` replaces the call stack and grows one byte per
// nesting level. The labels are states: `value` expects any value, `after_value` continues or
// closes the innermost container, `key` expects a key string and a colon. On success `p` sits just
// after the value; blanks after a top-level value are left for the caller.
ErrorPtr check_value(const Byte*& p, const Byte* const end) {
  // The open objects ('{') and lists ('[') around the cursor, innermost last.
  std::string open;
  ErrorPtr error;

value:
  p = skip_space(p, end);
  if (p == end) return unexpected_end();
  switch (*p) {
    // An empty {} or [] is a complete value and never enters `open`.
    case '{':
      ++p;
      p = skip_space(p, end);
      if (p < end && *p == '}') {
        ++p;
        goto after_value;
      }
      open.push_back('{');
      goto key;
    case '[':
      ++p;
      p = skip_space(p, end);
      if (p < end && *p == ']') {
        ++p;
        goto after_value;
      }
      open.push_back('[');
      goto value;
    case '"':
      ++p;
      error = check_string_rest(p, end);
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      error = check_number(p, end);
      break;
    case 't':
    case 'f':
    case 'n':
      error = check_literal(p, end);
      break;
    default:
      // This also catches a closer where a value is due: in [1,] the comma leads back to `value`,
      // which finds ']'.
      return invalid(*p, "looking for beginning of value");
  }
  if (error) return error;

after_value:
  if (open.empty()) return nullptr;
  p = skip_space(p, end);
  if (p == end) return unexpected_end();
  if (open.back() == '{') {
    if (*p == ',') {
      ++p;
      goto key;
    }
    if (*p != '}') return invalid(*p, "after object key:value pair");
  } else {
    if (*p == ',') {
      ++p;
      goto value;
    }
    if (*p != ']') return invalid(*p, "after array element");
  }
  // The closer matches the innermost container; popping it completes that container as a value of
  // the next one out.
  ++p;
  open.pop_back();
  goto after_value;

key:
  p = skip_space(p, end);
  if (p == end) return unexpected_end();
  if (*p != '"') return invalid(*p, "looking for beginning of object key string");
  ++p;
  if ((error = check_string_rest(p, end))) return error;
  p = skip_space(p, end);
  if (p == end) return unexpected_end();
  if (*p != ':') return invalid(*p, "after object key");
  ++p;
  goto value;
}

}  // namespace detail

// Fails on empty or all-blank text, and on any non-blank byte after the value, e.g. {} {} fails at
// the second '{'.
std::expected<void, ErrorPtr> check_syntax(std::string_view text) {
  const Byte* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = p + text.size();
  p = detail::skip_space(p, end);
  if (p == end) return std::unexpected(unexpected_end());
  if (ErrorPtr error = detail::check_value(p, end)) return std::unexpected(std::move(error));
  p = detail::skip_space(p, end);
  if (p != end) return std::unexpected(invalid(*p, "after top-level value"));
  return {};
}

}  // namespace json
