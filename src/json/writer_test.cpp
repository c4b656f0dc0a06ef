/*
 * Tests write() and append_string against exact text. Everything has one field for each member
 * kind; Omitting, OnlyOmitted and Partly mark fields omit_empty; Inner is nested in Everything and
 * Omitting.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace json {
namespace {

struct Inner {
  std::string text;
  static constexpr std::string_view type_name = "Inner";
  static constexpr auto fields = std::tuple{field("text", &Inner::text)};
};

struct Everything {
  std::string text;
  std::int64_t big = 0;
  std::int32_t small = 0;
  bool flag = false;
  DateTime when;
  Inner inner;
  std::vector<Inner> list;
  std::optional<std::vector<Inner>> maybe_list;
  std::optional<StringMap> map;
  RawValue raw;
  static constexpr std::string_view type_name = "Everything";
  static constexpr auto fields =
      std::tuple{field("text", &Everything::text),   field("big", &Everything::big),
                 field("small", &Everything::small), field("flag", &Everything::flag),
                 field("when", &Everything::when),   field("inner", &Everything::inner),
                 field("list", &Everything::list),   field("maybeList", &Everything::maybe_list),
                 field("map", &Everything::map),     field("raw", &Everything::raw)};
};

struct Omitting {
  std::string text;
  std::int64_t number = 0;
  bool flag = false;
  std::optional<std::vector<Inner>> list;
  std::optional<StringMap> map;
  // inner and when are members but are not listed in fields, so they are never written.
  Inner inner;
  DateTime when;
  static constexpr std::string_view type_name = "Omitting";
  static constexpr auto fields = std::tuple{
      field("text", &Omitting::text, omit_empty), field("number", &Omitting::number, omit_empty),
      field("flag", &Omitting::flag, omit_empty), field("list", &Omitting::list, omit_empty),
      field("map", &Omitting::map, omit_empty)};
};

struct OnlyOmitted {
  std::string a;
  static constexpr std::string_view type_name = "OnlyOmitted";
  static constexpr auto fields = std::tuple{field("a", &OnlyOmitted::a, omit_empty)};
};

struct Partly {
  std::string a;
  std::string b;
  static constexpr std::string_view type_name = "Partly";
  static constexpr auto fields =
      std::tuple{field("a", &Partly::a, omit_empty), field("b", &Partly::b)};
};

std::string escaped(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

// Defaults show each kind's empty form: absent optionals and an empty RawValue as null, an empty
// vector as [], a default DateTime as 0001-01-01T00:00:00Z.
TEST(Writer, EmptyRecordWritesEveryField) {
  EXPECT_EQ(write(Everything{}).value(),
            R"({"text":"","big":0,"small":0,"flag":false,"when":"0001-01-01T00:00:00Z",)"
            R"("inner":{"text":""},"list":[],"maybeList":null,"map":null,"raw":null})");
  EXPECT_EQ(write(std::optional<Everything>()).value(), "null");
}

TEST(Writer, WritesValuesCompactly) {
  Everything e;
  e.text = "t";
  e.big = -5;
  e.small = 7;
  e.flag = true;
  e.list = {Inner{"a"}, Inner{"b"}};
  // Present but empty, maybe_list and map are written as [] and {}, not null.
  e.maybe_list.emplace();
  e.map.emplace();
  e.raw.text = "1.5e3";
  EXPECT_EQ(write(e).value(),
            R"({"text":"t","big":-5,"small":7,"flag":true,"when":"0001-01-01T00:00:00Z",)"
            R"("inner":{"text":""},"list":[{"text":"a"},{"text":"b"}],"maybeList":[],"map":{},)"
            R"("raw":1.5e3})");
  // Both ends of std::int64_t are written in full decimal.
  e.big = INT64_MAX;
  EXPECT_NE(write(e)->find(R"("big":9223372036854775807,)"), std::string::npos);
  e.big = INT64_MIN;
  EXPECT_NE(write(e)->find(R"("big":-9223372036854775808,)"), std::string::npos);
}

TEST(Writer, LeavesOutEmptyMarkedFields) {
  // An empty text, 0, false and an absent list or map all count as empty, and so do a present but
  // empty list or map.
  EXPECT_EQ(write(Omitting{}).value(), "{}");
  Omitting o;
  o.list.emplace();  // present but empty
  o.map.emplace();
  EXPECT_EQ(write(o).value(), "{}");
  o.number = -1;
  o.map->emplace("k", "v");
  EXPECT_EQ(write(o).value(), R"({"number":-1,"map":{"k":"v"}})");
  EXPECT_EQ(write(OnlyOmitted{}).value(), "{}");
  // Partly{} keeps only b, which has no omit_empty.
  EXPECT_EQ(write(Partly{}).value(), R"({"b":""})");
  EXPECT_EQ(write(Partly{"x", "y"}).value(), R"({"a":"x","b":"y"})");
}

TEST(Writer, MapKeysInAscendingByteOrder) {
  Everything e;
  // The expected order compares bytes: '<' 0x3C, '=' 0x3D, 'B' 0x42, then lower case with 'a'
  // before 'ab', then é starting with 0xC3. The '<' key is escaped like any text.
  e.map = StringMap{{"b", "1"}, {"a", "2"}, {"ab", "3"},      {"B", "4"},
                    {"<", "5"}, {"=", "6"}, {"\xC3\xA9", "7"}};
  const std::string text = write(e).value();
  EXPECT_NE(text.find(R"("map":{"\u003c":"5","=":"6","B":"4","a":"2","ab":"3","b":"1","é":"7"})"),
            std::string::npos)
      << text;
}

TEST(Writer, EscapesTexts) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a</b>&'\xC3\xA9", R"("a\u003c/b\u003e\u0026'é")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"a\xE2\x82"
       "b",
       R"("a\ufffd\ufffdb")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xE2\x80", R"("\ufffd\ufffd")"},
      // Long runs take the 16-byte path; the special byte sits past it.
      {std::string(40, 'x') + "<" + std::string(17, 'y'),
       "\"" + std::string(40, 'x') + "\\u003c" + std::string(17, 'y') + "\""},
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
  // Appending keeps what the string already held.
  std::string out = "prefix";
  append_string(out, "x");
  EXPECT_EQ(out, "prefix\"x\"");
}

TEST(Writer, DateTimes) {
  struct Case {
    DateTime t;
    std::string out;
  };
  // The last value is an offset in minutes: 120 gives +02:00, -30 gives -00:30, and 6039 gives
  // +100:39, that is 100 hours 39 minutes. Nanoseconds lose trailing zeros: 780000000 gives .78.
  const Case cases[] = {
      {{2020, 6, 1, 12, 34, 56, 780000000, 0}, R"("2020-06-01T12:34:56.78Z")"},
      {{2020, 6, 1, 12, 34, 56, 120000000, 0}, R"("2020-06-01T12:34:56.12Z")"},
      {{2020, 6, 1, 12, 34, 56, 1, 0}, R"("2020-06-01T12:34:56.000000001Z")"},
      {{2020, 6, 1, 12, 34, 56, 123456789, 0}, R"("2020-06-01T12:34:56.123456789Z")"},
      {{2020, 6, 1, 14, 34, 56, 0, 120}, R"("2020-06-01T14:34:56+02:00")"},
      {{2020, 6, 1, 0, 0, 0, 0, 90}, R"("2020-06-01T00:00:00+01:30")"},
      {{2020, 6, 1, 0, 0, 0, 0, -30}, R"("2020-06-01T00:00:00-00:30")"},
      {{2020, 6, 1, 0, 0, 0, 0, 6039}, R"("2020-06-01T00:00:00+100:39")"},
      {{0, 1, 1, 0, 0, 0, 0, 0}, R"("0000-01-01T00:00:00Z")"},
      {{9999, 12, 31, 23, 59, 59, 0, 0}, R"("9999-12-31T23:59:59Z")"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(append_date_time(out, c.t));
    EXPECT_EQ(out, c.out);
  }
}

TEST(Writer, YearOutsideRangeFailsTheWholeWriting) {
  // Years just outside 0 to 9999 fail the whole write, with no text and a YearOutOfRangeError.
  for (int year : {-1, 10000}) {
    Everything e;
    e.when.year = year;
    auto text = write(e);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error()->kind(), "YearOutOfRangeError");
    EXPECT_EQ(text.error()->text(), "json: date-time year outside of range [0,9999]");
  }
}

}  // namespace
}  // namespace json
