/*
 * Formats bytes as hexdump-style lines of sixteen, with offset, hex columns and a
 * printable-character column.
 */
#include "aws/hex_dump.h"

#include <cstdio>

#include "core/ascii.h"

namespace aws {

std::string hex_dump(std::string_view data) {
  using core::ascii::kHexLower;
  std::string out;
  for (std::size_t line = 0; line < data.size(); line += 16) {
    if (line > 0) out.push_back('\n');
    char offset[24];
    // At least eight lower-case hexadecimal digits; "%zx" matches the size_t offset.
    std::snprintf(offset, sizeof offset, "%08zx", line);
    out += offset;
    out += "  ";
    std::string text;
    for (std::size_t i = 0; i < 16; ++i) {
      // Puts the extra blank before the ninth byte.
      if (i == 8) out.push_back(' ');
      if (line + i < data.size()) {
        const auto b = static_cast<unsigned char>(data[line + i]);
        out.push_back(kHexLower[b >> 4]);
        out.push_back(kHexLower[b & 0xF]);
        out.push_back(' ');
        text.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
      } else {
        out += "   ";
      }
    }
    out += " |" + text + "|";
  }
  return out;
}

}  // namespace aws
