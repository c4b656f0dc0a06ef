#include "json/reader.h"

#include <memory>

#include "json/scan.h"

namespace json::detail {
namespace {

using Byte = unsigned char;

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[] = {static_cast<char>(0xE0 | (cp >> 12)),
                      static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                      static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

constexpr unsigned kReplacement = 0xFFFD;

// The code unit of the \uXXXX escape at `p` (which the syntax test has seen),
// or -1 when `p` holds no such escape.
int unicode_escape_at(const Byte* p, const Byte* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int unit = 0;
  for (int i = 2; i < 6; ++i) {
    const int h = hex_value(p[i]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// Decodes the rest of a text after its opening quote into `out`: escapes
// resolved, each byte that is not valid UTF-8 replaced by U+FFFD. Leaves `p`
// after the closing quote.
void decode_string(const Byte*& p, const Byte* end, std::string& out) {
  for (;;) {
    const Byte* stop = find_string_stop<false, true>(p, end);
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p));
    p = stop;
    const Byte c = *p;
    if (c == '"') {
      ++p;
      return;
    }
    if (c == '\\') {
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
        case 'u': {
          unsigned cp = static_cast<unsigned>(unicode_escape_at(p - 2, end));
          p += 4;
          if (cp >= 0xD800 && cp < 0xE000) {
            const int low = cp < 0xDC00 ? unicode_escape_at(p, end) : -1;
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
        default:  // the quote, the backslash and the slash stand for themselves
          out.push_back(static_cast<char>(e));
          break;
      }
      continue;
    }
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

// Passes over a text after its opening quote.
const Byte* skip_string(const Byte* p, const Byte* end) {
  for (;;) {
    p = find_string_stop<false, false>(p, end);
    if (*p == '"') return p + 1;
    p += 2;  // an escape: its second byte is never a quote that ends the text
  }
}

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

void Reader::read_string(std::string& out) {
  out.clear();
  auto* p = reinterpret_cast<const Byte*>(p_ + 1);
  const auto* end = reinterpret_cast<const Byte*>(end_);
  // Most texts hold no escape and only ASCII: one copy.
  const Byte* stop = find_string_stop<false, true>(p, end);
  if (*stop == '"') {
    out.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p));
    p_ = reinterpret_cast<const char*>(stop + 1);
    return;
  }
  decode_string(p, end, out);
  p_ = reinterpret_cast<const char*>(p);
}

std::string_view Reader::read_key() {
  auto* p = reinterpret_cast<const Byte*>(p_ + 1);
  const auto* end = reinterpret_cast<const Byte*>(end_);
  const Byte* stop = find_string_stop<false, true>(p, end);
  if (*stop == '"') {
    p_ = reinterpret_cast<const char*>(stop + 1);
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p)};
  }
  key_scratch_.clear();
  decode_string(p, end, key_scratch_);
  p_ = reinterpret_cast<const char*>(p);
  return key_scratch_;
}

void Reader::skip_value() {
  auto* p = reinterpret_cast<const Byte*>(p_);
  const auto* end = reinterpret_cast<const Byte*>(end_);
  const Byte c = *p;
  if (c == '"') {
    p = skip_string(p + 1, end);
  } else if (c == '{' || c == '[') {
    // Only the depth matters: the syntax test has matched every bracket.
    std::size_t depth = 1;
    ++p;
    while (depth != 0) {
      const Byte b = *p++;
      if (b == '"') {
        p = skip_string(p, end);
      } else if (b == '{' || b == '[') {
        ++depth;
      } else if (b == '}' || b == ']') {
        --depth;
      }
    }
  } else {
    while (p < end && *p != ',' && *p != '}' && *p != ']' && !is_json_space(*p)) ++p;
  }
  p_ = reinterpret_cast<const char*>(p);
}

std::string_view Reader::raw_value() {
  const char* start = p_;
  skip_value();
  return {start, static_cast<std::size_t>(p_ - start)};
}

bool Reader::read_integer(std::int64_t& out, std::int64_t min, std::int64_t max,
                          std::string_view type) {
  const std::string_view text = raw_value();
  bool integral = true;
  const bool negative = text[0] == '-';
  std::uint64_t magnitude = 0;
  for (std::size_t i = negative ? 1 : 0; i < text.size() && integral; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9' ||
        magnitude > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) {
      integral = false;
    } else {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  if (integral) {
    const auto limit =
        negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
    if (magnitude <= limit) {
      out = negative ? static_cast<std::int64_t>(0 - magnitude)
                     : static_cast<std::int64_t>(magnitude);
      return true;
    }
  }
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
  skip_value();
}

ErrorPtr Reader::error() const { return failed_ ? failed_ : wrong_kind_; }

bool equal_fold(std::string_view key, std::string_view field_key) {
  std::size_t i = 0;
  for (const char f : field_key) {
    if (i >= key.size()) return false;
    const char k = key[i];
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
  return i == key.size();
}

}  // namespace json::detail
