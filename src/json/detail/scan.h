// Byte scanning shared by the syntax test, the reader and the writer: UTF-8
// sequences, and the 16-byte searches for the bytes that end a run of plain
// text or of whitespace.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace json::detail {

// The length of the valid UTF-8 sequence (RFC 3629: shortest form, no
// surrogates, nothing above U+10FFFF) that begins at `s`, or 0 when none does.
// `s` < `end`; bytes below 0x80 give 1.
inline int utf8_sequence_length(const unsigned char* s, const unsigned char* end) {
  const unsigned c = s[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  const std::ptrdiff_t avail = end - s;
  if (c < 0xE0) return avail >= 2 && (s[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return s[1] >= lo && s[1] <= hi && (s[2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return s[1] >= lo && s[1] <= hi && (s[2] & 0xC0) == 0x80 && (s[3] & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

// Finds, from `p`, the first byte that is a double quote, a backslash or (when
// `stop_on_control`) below 0x20, or (when `stop_on_high`) 0x80 or above.
// Gives `end` when there is none.
template <bool stop_on_control, bool stop_on_high>
inline const unsigned char* find_string_stop(const unsigned char* p, const unsigned char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    if constexpr (stop_on_control) {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    }
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if constexpr (stop_on_high) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  for (; p < end; ++p) {
    const unsigned c = *p;
    if (c == '"' || c == '\\') return p;
    if (stop_on_control && c < 0x20) return p;
    if (stop_on_high && c >= 0x80) return p;
  }
  return end;
}

inline bool is_json_space(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The first byte from `p` on that is not a space, tab, line feed or carriage
// return, or `end`.
inline const unsigned char* skip_space(const unsigned char* p, const unsigned char* end) {
  // Most tokens follow their separator at once.
  if (p<end&& * p> ' ') return p;
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
    const unsigned mask = ~static_cast<unsigned>(_mm_movemask_epi8(hit)) & 0xFFFFu;
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  while (p < end && is_json_space(*p)) ++p;
  return p;
}

}  // namespace json::detail
