// The StartExecution request check, its body, and the pieces of reply
// reading that stand alone: the start date check and the hexadecimal dump.
#include "aws/start_execution.h"

#include <gtest/gtest.h>

#include "aws/hex_dump.h"
#include "aws/sfn_reply.h"

namespace aws {
namespace {

// Every request built here has "{}" as its input; the arn and the name vary per case.
StartExecutionInput input(std::optional<std::string> arn, std::optional<std::string> name = {}) {
  return {std::string("{}"), std::move(name), std::move(arn)};
}

// The expected text is the error's text(), which puts the kind "InvalidParameter" and ": " before
// the message validate builds.
TEST(StartExecutionCheckTest, CountsAndListsEachFault) {
  struct Case {
    StartExecutionInput request;
    const char* text;  // empty: passes
  } cases[] = {
      {input("arn"), ""},
      {input("arn", "n"), ""},
      {input(""),
       "InvalidParameter: 1 validation error(s) found.\n"
       "- minimum field size of 1, StartExecutionInput.StateMachineArn.\n"},
      {input(std::nullopt),
       "InvalidParameter: 1 validation error(s) found.\n"
       "- missing required field, StartExecutionInput.StateMachineArn.\n"},
      {input("", ""),
       "InvalidParameter: 2 validation error(s) found.\n"
       "- minimum field size of 1, StartExecutionInput.Name.\n"
       "- minimum field size of 1, StartExecutionInput.StateMachineArn.\n"},
  };
  for (const auto& c : cases) {
    auto checked = validate(c.request);
    // A passing check is compared as an empty string, so a case whose text is "" must pass.
    EXPECT_EQ(checked ? std::string() : checked.error()->text(), c.text);
    if (!checked) {
      EXPECT_EQ(checked.error()->kind(), "ClientError");
    }
  }
}

TEST(StartExecutionBodyTest, EscapesItsOwnWay) {
  struct Case {
    std::string text, written;
  } cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      // DEL, <, >, &, invalid UTF-8 and non-ASCII text as they are.
      {"\x7f<>&\xff\xc3\xa9", "\"\x7f<>&\xff\xc3\xa9\""},
      {"\\u003c", R"("\\u003c")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_body_string(out, c.text);
    EXPECT_EQ(out, c.written);
  }
}

TEST(StartExecutionBodyTest, MembersInOrderEachOnlyWhenPresent) {
  EXPECT_EQ(request_body(input("a")), R"({"input":"{}","stateMachineArn":"a"})");
  EXPECT_EQ(request_body(input("a", "n")), R"({"input":"{}","name":"n","stateMachineArn":"a"})");
  // With no member present the body is just "{}"; an absent input leaves no leading comma before
  // stateMachineArn.
  EXPECT_EQ(request_body(StartExecutionInput{}), "{}");
  EXPECT_EQ(request_body(StartExecutionInput{std::nullopt, std::nullopt, "a"}),
            R"({"stateMachineArn":"a"})");
}

TEST(StartDateTest, NumberOrDateTimeText) {
  // An empty raw value, a number in any of these forms, or a quoted date-time is accepted.
  for (const char* ok : {"", "1.614762307123E9", "-1", "0", "\"2024-01-02T03:04:05.5Z\""}) {
    EXPECT_TRUE(check_start_date({ok})) << ok;
  }
  // Objects, arrays and booleans each fail with a message that names the JSON type found.
  struct Case {
    const char* raw;
    const char* text;
  } cases[] = {
      {"{}",
       "json: cannot unmarshal object into field StartExecutionOutput.startDate of type "
       "DateTime"},
      {"[1]",
       "json: cannot unmarshal array into field StartExecutionOutput.startDate of type "
       "DateTime"},
      {"true",
       "json: cannot unmarshal bool into field StartExecutionOutput.startDate of type "
       "DateTime"},
  };
  for (const auto& c : cases) {
    auto checked = check_start_date({c.raw});
    ASSERT_FALSE(checked) << c.raw;
    EXPECT_EQ(checked.error()->text(), c.text);
  }
  // A text that is no date-time fails with the JSON reader's own message.
  auto text = check_start_date({"\"yesterday\""});
  // A quoted text that is no date-time fails with the kind DateTimeError instead of the unmarshal
  // messages above.
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error()->kind(), "DateTimeError");
}

// Each line holds an eight-digit hex offset and two blanks, then sixteen byte columns with an
// extra blank after the eighth, padded when the line is short. The bytes follow between bars, with
// "." standing for the bytes shown here that are not printable. Lines are joined by "\n" with none
// after the last, and empty input gives empty text.
TEST(HexDumpTest, LinesOfSixteenBytes) {
  EXPECT_EQ(hex_dump(""), "");
  EXPECT_EQ(hex_dump("A"), "00000000  41                                                |A|");
  EXPECT_EQ(hex_dump(std::string("0123456789abcdef\x01\x7f\xff", 19)),
            "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "00000010  01 7f ff                                          |...|");
}

}  // namespace
}  // namespace aws
