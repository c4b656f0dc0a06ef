/*
 * Implements the Reader's token steps over the payload between `p_` and `end_`: whitespace,
 * literals, texts, keys, raw values and integers. Texts and keys first try one copy up to the
 * closing quote, and fall back to decode_string only on an escape, a control byte or a non-ASCII
 * byte. Raw values and integers are first measured by the checkers of json/detail/syntax.h. A
 * wrong kind keeps only the first message and skips the value so reading goes on, and
 * reading_error ranks the outcome afterwards.
 */
#include "json/detail/reader.h"

#include <cstring>
#include <limits>
#include <memory>

#include "core/ascii.h"
#include "json/detail/scan.h"
#include "json/detail/syntax.h"
#include "json/syntax.h"

namespace json::detail {
namespace {

using Byte = unsigned char;

// Written for each byte that is not valid UTF-8 and for each surrogate that cannot be paired.
constexpr unsigned kReplacement = 0xFFFD;

// Encodes `cp`, at most 0x10FFFF, in one to four bytes chosen by its range; for example 0xE9 gives
// 0xC3 (0xC0 | 3) then 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, unsigned cp) {
  char b[4];
  std::size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

// The code unit of the \uXXXX escape at `p`, or -1 when `p` holds none.
int unicode_escape_at(const Byte* p, const Byte* end) {
  // Four hex digits give 0 to 0xFFFF, so a result never collides with -1.
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int unit = 0;
  for (int i = 2; i < 6; ++i) {
    const int h = core::ascii::hex_value(p[i]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// Decodes the rest of a text after its opening quote into `out`: escapes
// resolved, each byte that is not valid UTF-8 replaced by U+FFFD. Leaves `p`
// after the closing quote; false on a syntax fault.
bool decode_string(const Byte*& p, const Byte* end, std::string& out) {
  for (;;) {
    // One append covers the whole run of plain ASCII up to the next byte that needs care.
    const Byte* stop = find_string_stop<true, true>(p, end);
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p));
    p = stop;
    if (p == end) return false;
    const Byte c = *p;
    if (c == '"') {
      ++p;
      return true;
    }
    if (c == '\\') {
      // A backslash as the last byte has no escape letter after it.
      if (end - p < 2) return false;
      const Byte e = p[1];
      p += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case '"':
        case '\\':
        case '/':
          out.push_back(static_cast<char>(e));
          break;
        case 'u': {
          // `p` has already passed the backslash and the u, so the escape is read again from its
          // start.
          const int unit = unicode_escape_at(p - 2, end);
          if (unit < 0) return false;
          auto cp = static_cast<unsigned>(unit);
          p += 4;
          if (cp >= 0xD800 && cp < 0xE000) {
            // A high surrogate joins a low one that follows at once; any
            // other surrogate stands for U+FFFD.
            const int low = cp < 0xDC00 ? unicode_escape_at(p, end) : -1;
            // For example D83D then DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. When there
            // is no pair, `p` stays after the first escape, so whatever follows is read on its
            // own.
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned>(low) - 0xDC00);
              p += 6;
            } else {
              cp = kReplacement;
            }
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
      continue;
    }
    if (c < 0x20) return false;
    // A valid sequence is copied whole; otherwise only this one byte is replaced, and the next
    // byte is tried afresh.
    const int length = utf8_sequence_length(p, end);
    if (length == 0) {
      append_utf8(out, kReplacement);
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
      p += length;
    }
  }
}

// Gives the kind word of a value from its first byte; a minus sign or a digit, like any byte not
// listed, gives number.
std::string_view kind_word(char c) {
  switch (c) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

}  // namespace

bool Reader::next_token_after_space() {
  p_ = reinterpret_cast<const char*>(
      skip_space(reinterpret_cast<const Byte*>(p_), reinterpret_cast<const Byte*>(end_)));
  // At the end of the payload the result is whatever syntax_fault gives.
  return p_ < end_ || syntax_fault();
}

void Reader::expect_end() {
  p_ = reinterpret_cast<const char*>(
      skip_space(reinterpret_cast<const Byte*>(p_), reinterpret_cast<const Byte*>(end_)));
  if (p_ != end_) syntax_fault();
}

bool Reader::read_literal(const char* word, std::size_t length) {
  if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0) {
    return syntax_fault();
  }
  p_ += length;
  return true;
}

// `p_` is on the opening quote; after a decoding fault it is left where decoding stopped.
void Reader::read_string(std::string& out) {
  out.clear();
  auto* p = reinterpret_cast<const Byte*>(p_ + 1);
  const auto* end = reinterpret_cast<const Byte*>(end_);
  // Most texts hold no escape and only ASCII: one copy.
  const Byte* stop = find_string_stop<true, true>(p, end);
  if (stop < end && *stop == '"') {
    out.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p));
    p_ = reinterpret_cast<const char*>(stop + 1);
    return;
  }
  if (!decode_string(p, end, out)) syntax_fault();
  p_ = reinterpret_cast<const char*>(p);
}

// The fast path gives a view into the payload; the slow path gives a view of key_scratch_, which
// the next decoded key overwrites.
std::string_view Reader::read_key() {
  auto* p = reinterpret_cast<const Byte*>(p_ + 1);
  const auto* end = reinterpret_cast<const Byte*>(end_);
  const Byte* stop = find_string_stop<true, true>(p, end);
  if (stop < end && *stop == '"') {
    p_ = reinterpret_cast<const char*>(stop + 1);
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p)};
  }
  key_scratch_.clear();
  if (!decode_string(p, end, key_scratch_)) syntax_fault();
  p_ = reinterpret_cast<const char*>(p);
  return key_scratch_;
}

// Gives the exact bytes of one value of any depth, and leaves `p_` past it.
std::string_view Reader::raw_value() {
  const char* start = p_;
  auto* p = reinterpret_cast<const Byte*>(p_);
  if (check_value(p, reinterpret_cast<const Byte*>(end_))) syntax_fault();
  p_ = reinterpret_cast<const char*>(p);
  return {start, static_cast<std::size_t>(p_ - start)};
}

// check_number runs first, so `text` is a valid JSON number. A point or an exponent ends the loop
// as not integral, and the overflow test keeps magnitude * 10 + digit within 64 bits.
bool Reader::read_integer(std::int64_t& out, std::int64_t min, std::int64_t max,
                          std::string_view type) {
  const char* start = p_;
  auto* p = reinterpret_cast<const Byte*>(p_);
  if (check_number(p, reinterpret_cast<const Byte*>(end_))) return syntax_fault();
  p_ = reinterpret_cast<const char*>(p);
  const std::string_view text(start, static_cast<std::size_t>(p_ - start));
  bool integral = true;
  const bool negative = text[0] == '-';
  std::uint64_t magnitude = 0;
  for (std::size_t i = negative ? 1 : 0; i < text.size() && integral; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9' ||
        magnitude >
            (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(c - '0')) / 10) {
      integral = false;
    } else {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  if (integral) {
    // Written as -(min + 1) + 1 so nothing overflows: for INT32_MIN it is 2147483648, so
    // -2147483648 fits and -2147483649 does not.
    const auto limit =
        negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
    if (magnitude <= limit) {
      // 0 - magnitude wraps in unsigned arithmetic, and converting back gives the negative value.
      out = negative ? static_cast<std::int64_t>(0 - magnitude)
                     : static_cast<std::int64_t>(magnitude);
      return true;
    }
  }
  // Only the first wrong kind is kept; for example, 1.5 read into an int32 field gives the word
  // number 1.5.
  if (!wrong_kind_) {
    std::string word = "number ";
    word.append(text);
    wrong_kind_ = std::make_shared<WrongKindError>(wrong_kind_message(word, type));
  }
  return false;
}

std::string Reader::wrong_kind_message(std::string_view word, std::string_view type) const {
  std::string message = "json: cannot unmarshal ";
  message.append(word);
  // With no record context, the value is the payload itself.
  if (context_record_.empty()) {
    message.append(" into value of type ");
  } else {
    message.append(" into field ").append(context_record_).append(".").append(context_key_);
    message.append(" of type ");
  }
  message.append(type);
  return message;
}

void Reader::wrong_kind(std::string_view type) {
  if (!wrong_kind_) {
    wrong_kind_ = std::make_shared<WrongKindError>(wrong_kind_message(kind_word(*p_), type));
  }
  // Skipping the value lets the rest of the payload still be read and checked.
  skip_value();
}

ErrorPtr reading_error(const Reader& r, std::string_view payload) {
  // A syntax fault anywhere in the payload wins over whatever the reading met,
  // so a reading that stopped early tests the whole payload for the first one.
  if (r.failed()) {
    if (auto syntax = check_syntax(payload); !syntax) return syntax.error();
  }
  if (ErrorPtr error = r.error()) return error;
  if (r.has_syntax_fault()) {
    // The reader stopped at a fault that the syntax test does not see.
    return std::make_shared<SyntaxError>("json: reader and syntax test disagree");
  }
  return nullptr;
}

bool equal_fold(std::string_view key, std::string_view field_key) {
  std::size_t i = 0;
  for (const char f : field_key) {
    if (i >= key.size()) return false;
    const char k = key[i];
    // OR-ing with 0x20 lowers an ASCII capital, but it also maps '[' (0x5B) onto '{' (0x7B); the
    // letter test keeps such bytes to exact matches.
    const char lower = static_cast<char>(f | 0x20);
    const bool letter = lower >= 'a' && lower <= 'z';
    if (k == f || (letter && static_cast<char>(k | 0x20) == lower)) {
      ++i;
    } else if (lower == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;  // KELVIN SIGN
    } else if (lower == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;  // LATIN SMALL LETTER LONG S
    } else {
      return false;
    }
  }
  // The key must be used up: NAME matches name, but names does not.
  return i == key.size();
}

}  // namespace json::detail
