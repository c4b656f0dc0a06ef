// ASCII helpers for protocol texts (header names, settings, hexadecimal),
// independent of the locale.
#pragma once

#include <string>
#include <string_view>

namespace core::ascii {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

constexpr char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with the letters A to Z made lower case.
inline std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

// True when `a` and `b` are equal without regard to the case of A to Z.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// True for the digits 0 to 9; for a byte given as char or as unsigned char.
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for the letters A to Z and a to z.
constexpr bool is_letter(char c) { return to_lower(c) >= 'a' && to_lower(c) <= 'z'; }

// The value of one hexadecimal digit (either case); -1 for any other byte.
constexpr int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr int hex_value(char c) { return hex_value(static_cast<unsigned char>(c)); }

// True for the bytes below 0x20 and DEL, which no header value or request
// line may carry.
constexpr bool is_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

}  // namespace core::ascii
