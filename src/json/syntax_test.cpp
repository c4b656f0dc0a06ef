/*
 * Tests check_syntax through syntax_message, which turns a result into "ok" or the error text and
 * requires every failure to be a SyntaxError. The tests cover accepted values, the message for
 * each place a fault can occur, faults at end of input, how show_byte renders each class of byte,
 * and nesting a million levels deep.
 */
#include "json/syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace json {
namespace {

std::string syntax_message(std::string_view text) {
  auto checked = check_syntax(text);
  if (checked) return "ok";
  EXPECT_EQ(checked.error()->kind(), "SyntaxError");
  return checked.error()->text();
}

struct Case {
  std::string text;
  std::string message;
};

// The last text shows that bytes 0x7F and 0xFF are accepted inside a string.
TEST(Syntax, AcceptsEveryKindOfValue) {
  for (const char* text :
       {"null", " \t\r\n{} \n", "[]", "0", "-0", "12.5e+3", "1E-2", "-0.0", "\"a\\u00e9\\/\"",
        "true", "false", "{\"a\":[1,{\"b\":null},\"x\"],\"c\":{}}", "[[],[[]]]", "\"\x7f\xff\""}) {
    EXPECT_EQ(syntax_message(text), "ok") << text;
  }
}

TEST(Syntax, MessageForEachContext) {
  // check_number stops after a leading 0, so in {"a":01}, [01] and 01 the 1 is reported by
  // whatever state comes next. In the last case the first byte 0xEF is shown as its UTF-8 pair C3
  // AF.
  const Case cases[] = {
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"[,", "invalid character ',' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{1}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 2}", "invalid character '2' after object key:value pair"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\'\"", "invalid character '\\'' in string escape code"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"1Ex", "invalid character 'x' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trx", "invalid character 'x' in literal true (expecting 'u')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"fax", "invalid character 'x' in literal false (expecting 'l')"},
      {"falx", "invalid character 'x' in literal false (expecting 's')"},
      {"falsx", "invalid character 'x' in literal false (expecting 'e')"},
      {"nx", "invalid character 'x' in literal null (expecting 'u')"},
      {"nux", "invalid character 'x' in literal null (expecting 'l')"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
      {"True", "invalid character 'T' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
  };
  for (const Case& c : cases) EXPECT_EQ(syntax_message(c.text), c.message) << c.text;
}

// End of input between tokens gives "unexpected end"; inside a token that still needs a byte, the
// end reads as ' ' and gets that token's message, e.g. nul fails while expecting the second 'l'. A
// scalar complete at the end passes.
TEST(Syntax, EndOfInputActsAsOneBlank) {
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{\"a\":1,", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"t", "invalid character ' ' in literal true (expecting 'r')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e-", "invalid character ' ' in exponent of numeric literal"},
      {"\"\\", "invalid character ' ' in string escape code"},
      {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
      {"12", "ok"},
      {"-0.5e7", "ok"},
      {"null", "ok"},
      {"\"a\"  ", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(syntax_message(c.text), c.message) << c.text;
}

TEST(Syntax, ShowsTheFaultyByteByItsTable) {
  // The NUL case is built with std::string(1, '\0') because a string literal would end before it.
  const Case cases[] = {
      {"'", "'\\''"},         {"\"", "'\"'"},        {"\\", "'\\\\'"},
      {"~", "'~'"},           {"\x07", "'\\a'"},     {"\x08", "'\\b'"},
      {"\x0b", "'\\v'"},      {"\x0c", "'\\f'"},     {std::string(1, '\0'), "'\\x00'"},
      {"\x1f", "'\\x1f'"},    {"\x7f", "'\\u007f'"}, {"\x80", "'\\u0080'"},
      {"\xa0", "'\\u00a0'"},  {"\xad", "'\\u00ad'"}, {"\xa1", "'\xC2\xA1'"},
      {"\xff", "'\xC3\xBF'"},
  };
  for (const Case& c : cases) {
    // After a list element every byte but blanks, commas and the bracket is a fault.
    EXPECT_EQ(syntax_message("[1" + c.text + "]"),
              "invalid character " + c.message + " after array element")
        << c.text;
  }
  // Line feed and carriage return are blanks after an element, so their rendering is tested inside
  // a string, where any byte below 0x20 is a fault.
  EXPECT_EQ(syntax_message("\"\n\""), "invalid character '\\n' in string literal");
  EXPECT_EQ(syntax_message("\"\r\""), "invalid character '\\r' in string literal");
}

// Only the one-byte-per-level `open` stack grows with depth. Each {"a": opens one object, so one
// closer short leaves an object open and fails at the end.
TEST(Syntax, NestingDepthCostsNoRecursion) {
  const std::size_t depth = 1000000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(syntax_message(deep), "ok");
  EXPECT_EQ(syntax_message(std::string(depth, '[')), "unexpected end of JSON input");
  std::string objects;
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  EXPECT_EQ(syntax_message(objects + "1" + std::string(depth, '}')), "ok");
  EXPECT_EQ(syntax_message(objects + "1" + std::string(depth - 1, '}')),
            "unexpected end of JSON input");
}

}  // namespace
}  // namespace json
