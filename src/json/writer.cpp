/*
 * Escapes text into JSON strings and prints integers for the writer. append_string copies runs of
 * ordinary bytes in bulk, found by find_special 16 bytes at a time, and escapes each special byte
 * it stops at; kSpecial and the SIMD compares mark the same bytes. year_out_of_range_error
 * supplies one shared error for years outside 0 to 9999.
 */
#include "json/writer.h"

#include <emmintrin.h>

#include <array>
#include <charconv>
#include <cstring>

#include "core/ascii.h"
#include "json/detail/scan.h"

namespace json {
namespace {

// Bytes that the escaping changes, or that may begin a sequence it changes:
// 0 for a byte copied as it stands.
constexpr auto kSpecial = [] {
  std::array<unsigned char, 256> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = 1;
  for (std::size_t c = 0x80; c < 0x100; ++c) table[c] = 1;
  table['"'] = table['\\'] = table['<'] = table['>'] = table['&'] = 1;
  return table;
}();

// The first byte from `p` on that is not copied as it stands (kSpecial), or
// `end`; 16 bytes at a time.
inline const unsigned char* find_special(const unsigned char* p, const unsigned char* end) {
  const __m128i space = _mm_set1_epi8(0x20);
  // Full 16-byte loads happen only while 16 bytes remain, so no load reads past `end`; the tail
  // goes through kSpecial.
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: below 0x20, and 0x80 and above, in one step.
    __m128i hit = _mm_cmplt_epi8(v, space);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    // Bit i of the mask is byte i, so the lowest set bit is the first special byte: after 40 x's
    // then '<', the third block finds bit 8.
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  while (p < end && !kSpecial[*p]) ++p;
  return p;
}

char* put_unicode_escape(char* d, const char* four_hex) {
  d[0] = '\\';
  d[1] = 'u';
  std::memcpy(d + 2, four_hex, 4);
  return d + 6;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  using core::ascii::kHexLower;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = s + text.size();
  // Every byte gives at most six bytes (\u00XX or \ufffd).
  const std::size_t start = out.size();
  // For 3 input bytes 20 bytes are reserved. The length the lambda returns becomes the string's
  // size, so unused room is dropped and the content before `start` stays.
  out.resize_and_overwrite(start + text.size() * 6 + 2, [&](char* buf, std::size_t) {
    char* d = buf + start;
    *d++ = '"';
    for (;;) {
      const unsigned char* stop = find_special(s, end);
      std::memcpy(d, s, static_cast<std::size_t>(stop - s));
      d += stop - s;
      s = stop;
      if (s == end) break;
      const unsigned char c = *s;
      if (c < 0x80) {
        *d++ = '\\';
        switch (c) {
          case '"':
          case '\\':
            *d++ = static_cast<char>(c);
            break;
          case '\n':
            *d++ = 'n';
            break;
          case '\r':
            *d++ = 'r';
            break;
          case '\t':
            *d++ = 't';
            break;
          default:
            *d++ = 'u';
            *d++ = '0';
            *d++ = '0';
            *d++ = kHexLower[c >> 4];
            *d++ = kHexLower[c & 15];
            break;
        }
        ++s;
        continue;
      }
      const int length = detail::utf8_sequence_length(s, end);
      if (length == 0) {
        d = put_unicode_escape(d, "fffd");
        ++s;
      } else if (length == 3 && c == 0xE2 && s[1] == 0x80 && (s[2] == 0xA8 || s[2] == 0xA9)) {
        d = put_unicode_escape(d, s[2] == 0xA8 ? "2028" : "2029");
        s += 3;
      } else {
        std::memcpy(d, s, static_cast<std::size_t>(length));
        d += length;
        s += length;
      }
    }
    *d++ = '"';
    return static_cast<std::size_t>(d - buf);
  });
}

void append_int(std::string& out, std::int64_t value) {
  // 24 bytes hold the longest value, -9223372036854775808 at 20 characters, so to_chars cannot run
  // out of room.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

namespace detail {

ErrorPtr year_out_of_range_error() {
  static const ErrorPtr error =
      std::make_shared<YearOutOfRangeError>("json: date-time year outside of range [0,9999]");
  return error;
}

}  // namespace detail
}  // namespace json
