/*
 * Tests parse_date_time on texts it accepts, with every field expected, and on texts it rejects.
 * For each rejected text the test rebuilds the exact message, either with the failing element and
 * the unread rest, or with the field out of range. A last test pins down that the day is checked
 * after everything else.
 */
#include "json/date_time.h"

#include <gtest/gtest.h>

#include <string>

#include "json/error.h"

namespace json {
namespace {

// The cases show that fractions are truncated to nine digits, that a one-digit hour is accepted,
// that "-00:00" and "+00:00" both give offset 0, that offsets are not range-checked (+99:99 gives
// 6039), that leap days depend on the year, and that year 0000 is accepted.
TEST(DateTimeParse, ReadsTheAcceptedForm) {
  struct Case {
    std::string raw;
    DateTime t;
  };
  const Case cases[] = {
      {R"("2020-06-01T12:34:56Z")", {2020, 6, 1, 12, 34, 56, 0, 0}},
      {R"("2020-06-01T12:34:56.000Z")", {2020, 6, 1, 12, 34, 56, 0, 0}},
      {R"("2020-06-01T12:34:56.780Z")", {2020, 6, 1, 12, 34, 56, 780000000, 0}},
      {R"("2020-06-01T12:34:56.123456789999Z")", {2020, 6, 1, 12, 34, 56, 123456789, 0}},
      {R"("2020-06-01T2:34:56Z")", {2020, 6, 1, 2, 34, 56, 0, 0}},
      {R"("2020-06-01T14:34:56+02:00")", {2020, 6, 1, 14, 34, 56, 0, 120}},
      {R"("2020-06-01T14:34:56-00:30")", {2020, 6, 1, 14, 34, 56, 0, -30}},
      {R"("2020-06-01T14:34:56+00:00")", {2020, 6, 1, 14, 34, 56, 0, 0}},
      {R"("2020-06-01T14:34:56-00:00")", {2020, 6, 1, 14, 34, 56, 0, 0}},
      {R"("2020-06-01T14:34:56+99:99")", {2020, 6, 1, 14, 34, 56, 0, 6039}},
      {R"("2024-02-29T00:00:00Z")", {2024, 2, 29, 0, 0, 0, 0, 0}},
      {R"("2000-02-29T00:00:00Z")", {2000, 2, 29, 0, 0, 0, 0, 0}},
      {R"("0000-01-01T00:00:00Z")", {0, 1, 1, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto t = parse_date_time(c.raw);
    // ASSERT stops the case before *t is read from a failed result, and the message shows the
    // error text.
    ASSERT_TRUE(t.has_value()) << c.raw << ": " << t.error()->text();
    EXPECT_EQ(*t, c.t) << c.raw;
  }
}

TEST(DateTimeParse, NamesTheElementThatFailed) {
  // The pattern carries its own quotes, so they appear doubled between the quotes added around it.
  const std::string as = R"( as ""YYYY-MM-DDThh:mm:ssTZD"": cannot parse )";
  struct Case {
    std::string raw, rest, element;
  };
  const Case cases[] = {
      {R"("")", R"(")", "YYYY"},
      {R"("202")", "", "YYYY"},
      {R"("20")", R"(20")", "YYYY"},
      {"1024", "1024", "\""},
      {"null", "null", "\""},
      {"{\"a\": 1}", "{\"a\": 1}", "\""},
      {R"("20x0-06-01T12:34:56Z")", R"(-06-01T12:34:56Z")", "YYYY"},
      {R"("-020-06-01T12:34:56Z")", R"(-06-01T12:34:56Z")", "YYYY"},
      {R"("2020/06/01T12:34:56Z")", R"(/06/01T12:34:56Z")", "-"},
      {R"("2020-6-01T12:34:56Z")", R"(6-01T12:34:56Z")", "MM"},
      {R"("2020-06-1T12:34:56Z")", R"(1T12:34:56Z")", "DD"},
      {R"("2020-06-01t12:34:56Z")", R"(t12:34:56Z")", "T"},
      {R"("2020-06-01 12:34:56Z")", R"( 12:34:56Z")", "T"},
      {R"("2020-06-01Tx:34:56Z")", R"(x:34:56Z")", "hh"},
      {R"("2020-06-01T123:34:56Z")", R"(3:34:56Z")", ":"},
      {R"("2020-06-01T12:3:56Z")", R"(3:56Z")", "mm"},
      {R"("2020-06-01T12:34:5Z")", R"(5Z")", "ss"},
      {R"("2020-06-01T12:34:56z")", R"(z")", "TZD"},
      {R"("2020-06-01T12:34:56.Z")", R"(.Z")", "TZD"},
      {R"("2020-06-01T12:34:56")", R"(")", "TZD"},
      {R"("2020-06-01T12:34:56+0200")", R"(+0200")", "TZD"},
      {R"("2020-06-01T12:34:56*02:00")", R"(")", "TZD"},
      {R"("2020-06-01T12:34:56+0a:00")", R"(")", "TZD"},
      {R"("2020-06-01T12:34:56+-2:00")", R"(")", "TZD"},
      {R"("2020-06-01T12:34:56ZZ")", R"(Z")", "\""},
      {R"("\u0032020-06-01T12:34:56Z")", R"(32020-06-01T12:34:56Z")", "YYYY"},
      {R"("2020-06-01T12:34:56\u005a")", R"(\u005a")", "TZD"},
  };
  for (const Case& c : cases) {
    auto t = parse_date_time(c.raw);
    ASSERT_FALSE(t.has_value()) << c.raw;
    EXPECT_EQ(t.error()->kind(), "DateTimeError");
    EXPECT_EQ(t.error()->text(), "parsing time \"" + c.raw + "\"" + as + "\"" + c.rest +
                                     "\" as \"" + c.element + "\"");
  }
}

// The last case has a bad month, day and hour, and reports the month because it is checked first.
TEST(DateTimeParse, ValuesOutOfRange) {
  struct Case {
    std::string raw, what;
  };
  const Case cases[] = {
      {R"("2020-13-01T00:00:00Z")", "month"},  {R"("2020-00-01T00:00:00Z")", "month"},
      {R"("2020-01-01T24:00:00Z")", "hour"},   {R"("2020-01-01T00:60:00Z")", "minute"},
      {R"("2020-01-01T00:00:60Z")", "second"}, {R"("2021-02-29T00:00:00Z")", "day"},
      {R"("1900-02-29T00:00:00Z")", "day"},    {R"("2020-04-31T00:00:00Z")", "day"},
      {R"("2020-01-00T00:00:00Z")", "day"},    {R"("2020-13-99T99:00:00Z")", "month"},
  };
  for (const Case& c : cases) {
    auto t = parse_date_time(c.raw);
    ASSERT_FALSE(t.has_value()) << c.raw;
    EXPECT_EQ(t.error()->text(), "parsing time \"" + c.raw + "\": " + c.what + " out of range");
  }
}

// Both the day (30 February) and the zone ("z") are bad, and the zone failure wins because the day
// is checked last.
TEST(DateTimeParse, DayIsCheckedAfterTheWholeForm) {
  auto t = parse_date_time(R"("2021-02-30T00:00:00z")");
  ASSERT_FALSE(t.has_value());
  // Only the element part of the message is checked, not the whole text.
  EXPECT_NE(t.error()->text().find("as \"TZD\""), std::string::npos);
}

}  // namespace
}  // namespace json
