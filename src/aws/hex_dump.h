// A hexadecimal dump of bytes, for error texts that show what a reply held.
#pragma once

#include <string>
#include <string_view>

namespace aws {

// The lines of `hexdump -C` without its final offset line: each line holds the
// offset of its first byte as eight hexadecimal digits, two blanks, up to 16
// bytes as two lower-case hexadecimal digits and a blank each (one more blank
// after the eighth, blanks in place of missing bytes), a blank, and the bytes
// between bars with those outside 0x20 to 0x7E shown as full stops. Lines are
// joined by line feeds, with none after the last; empty data gives an empty text.
std::string hex_dump(std::string_view data);

}  // namespace aws
