// The pieces of the syntax test (json/syntax.h) that the reader uses to check
// what it reads as it goes. Each takes the position of the first byte of its
// token (`p` < `end`), advances `p` past what it has checked, and gives null,
// or the SyntaxError that check_syntax would give for that fault.
#pragma once

#include "json/error.h"

namespace json::detail {

// A text, from the byte after its opening quote to its closing quote.
ErrorPtr check_string_rest(const unsigned char*& p, const unsigned char* end);
// A number, from its minus sign or first digit.
ErrorPtr check_number(const unsigned char*& p, const unsigned char* end);
// One whole value of any kind and depth, from its first byte; no recursion.
ErrorPtr check_value(const unsigned char*& p, const unsigned char* end);

}  // namespace json::detail
