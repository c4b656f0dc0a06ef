/*
 * Checks read<Outer> against JSON payloads, using the three records declared below, and asserts
 * either the values read or the error's kind and text. The helpers read_ok, read_error and
 * only_item wrap read, so each test gives only a payload and an expectation; only_item puts one
 * item object inside an Items list. Most tests go through only_item to reach Item's members by
 * key. Reading is also compared with check_syntax on mutated payloads, and write is used for round
 * trips and for reading from several threads at once.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/syntax.h"
#include "json/writer.h"

namespace json {
namespace {

// A nested record of two texts, used to show that reading into a record already there merges
// fields rather than replacing the record.
struct Leaf {
  std::string name;
  std::string other;
  static constexpr std::string_view type_name = "Leaf";
  static constexpr auto fields =
      std::tuple{field("name", &Leaf::name), field("other", &Leaf::other)};
  friend bool operator==(const Leaf&, const Leaf&) = default;
};

// Holds one member of each kind in record.h except a list, so a single object inside Items can
// reach any of them; map and maybe are optional so that null can clear them.
struct Item {
  std::string key;
  std::int64_t size = 0;
  std::int32_t count = 0;
  bool flag = false;
  DateTime when;
  Leaf leaf;
  std::optional<StringMap> map;
  RawValue raw;
  std::optional<std::string> maybe;
  static constexpr std::string_view type_name = "Item";
  static constexpr auto fields = std::tuple{
      field("key", &Item::key),   field("size", &Item::size), field("count", &Item::count),
      field("flag", &Item::flag), field("when", &Item::when), field("leaf", &Item::leaf),
      field("map", &Item::map),   field("raw", &Item::raw),   field("maybe", &Item::maybe)};
  friend bool operator==(const Item&, const Item&) = default;
};

// Items is optional so that an absent or null list differs from an empty one; ab and AB differ
// only in case, to show which field a case-folded key reaches.
struct Outer {
  std::optional<std::vector<Item>> Items;
  std::vector<Leaf> leaves;
  std::string ab;
  std::string AB;
  static constexpr std::string_view type_name = "Outer";
  static constexpr auto fields =
      std::tuple{field("Items", &Outer::Items), field("leaves", &Outer::leaves),
                 field("ab", &Outer::ab), field("AB", &Outer::AB)};
  friend bool operator==(const Outer&, const Outer&) = default;
};

// The result's value is itself optional, and a top-level null gives an empty one. On an error or
// null this records a failure and returns a default Outer so that the caller can go on; the
// streamed message, with its call to error(), is only evaluated when the expectation fails.
Outer read_ok(std::string_view payload) {
  auto result = read<Outer>(payload);
  EXPECT_TRUE(result.has_value()) << payload << ": " << result.error()->text();
  if (!result || !*result) return {};
  return **result;
}

// A successful read returns "no error", so the caller's comparison with the expected message fails
// visibly; a non-empty type also checks the error's kind name.
std::string read_error(std::string_view payload, std::string_view type = "") {
  auto result = read<Outer>(payload);
  if (result) return "no error";
  if (!type.empty()) {
    EXPECT_EQ(result.error()->kind(), type) << payload;
  }
  return result.error()->text();
}

// Fails the test unless Items has exactly one record, and returns a default Item when there is
// none, so that the caller's field checks still run.
Item only_item(std::string_view item_json) {
  Outer o = read_ok(R"({"Items":[)" + std::string(item_json) + "]}");
  EXPECT_TRUE(o.Items && o.Items->size() == 1);
  return o.Items && !o.Items->empty() ? o.Items->front() : Item{};
}

// Only null is accepted at top level besides an object: it succeeds with an empty optional, while
// a string, number, bool or array gives a wrong-kind error and blank input a syntax error.
TEST(Reader, NullObjectAndOtherTopLevelValues) {
  auto absent = read<Outer>(" null\n");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  EXPECT_FALSE(read_ok("{}").Items.has_value());
  EXPECT_EQ(read_ok(R"({"Items":[]})").Items, std::vector<Item>{});
  EXPECT_FALSE(read_ok(R"({"Items":null})").Items.has_value());
  EXPECT_EQ(read_error(R"("x")", "WrongKindError"),
            "json: cannot unmarshal string into value of type Outer");
  EXPECT_EQ(read_error("12"), "json: cannot unmarshal number into value of type Outer");
  EXPECT_EQ(read_error("true"), "json: cannot unmarshal bool into value of type Outer");
  EXPECT_EQ(read_error("[{}]"), "json: cannot unmarshal array into value of type Outer");
  EXPECT_EQ(read_error(" ", "SyntaxError"), "unexpected end of JSON input");
}

TEST(Reader, KeysMatchExactlyThenWithoutRegardToCase) {
  Outer o = read_ok(R"({"items":[{"KEY":"k","SiZe":3}],"LEAVES":[{"Name":"n"}]})");
  ASSERT_TRUE(o.Items);
  EXPECT_EQ((*o.Items)[0].key, "k");
  EXPECT_EQ((*o.Items)[0].size, 3);
  EXPECT_EQ(o.leaves.at(0).name, "n");
  // "ab" and "AB" both fold to the key: exact wins, else the first declared.
  o = read_ok(R"({"AB":"1","Ab":"2"})");
  // "AB" matches AB exactly; "Ab" matches neither field exactly, so it folds to the first declared
  // field, ab.
  EXPECT_EQ(o.AB, "1");
  EXPECT_EQ(o.ab, "2");
  // The Kelvin sign stands for k, the long s for s; escaped or not.
  Item item = only_item(
      "{\"\xE2\x84\xAA"
      "ey\":\"a\",\"\xC5\xBFize\":5,\"\\u212aey\":\"b\"}");
  // The unescaped Kelvin key sets key to "a" first, then the escaped one later sets "b": a
  // repeated match keeps the last value.
  EXPECT_EQ(item.key, "b");
  EXPECT_EQ(item.size, 5);
  // Other non-ASCII lookalikes and near misses match nothing.
  item = only_item(R"({"kez":"x","ke":"x","keyy":"x","\u0130tem":1,"ſ":1})");
  // Equality with a default Item shows that none of these keys set any member.
  EXPECT_EQ(item, Item{});
}

TEST(Reader, UnknownKeysArePassedOverWhateverTheirValue) {
  Outer o = read_ok(
      R"({"x":{"Items":[1,"a",{"b":[true,null]}]},"Items":[{"key":"k","z":"\"}]"}],"y":-1.5e3})");
  ASSERT_TRUE(o.Items);
  EXPECT_EQ((*o.Items)[0].key, "k");
  // A million levels of nesting under an unknown key must be passed over and still let the reader
  // reach "ab" after it.
  const std::size_t depth = 1000000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  o = read_ok(R"({"Itemz":)" + deep + R"(,"ab":"x"})");
  EXPECT_EQ(o.ab, "x");
  // Unclosed nesting under an unknown key ends as a syntax error at end of input, not as a
  // wrong-kind error.
  EXPECT_EQ(read_error(R"({"Itemz":)" + std::string(depth, '[')), "unexpected end of JSON input");
  // A value of the wrong kind is passed over the same way.
  EXPECT_EQ(read_error(R"({"Items":[)" + deep + "]}"),
            "json: cannot unmarshal array into field Outer.Items of type Item");
}

TEST(Reader, RepeatedKeysReadIntoWhatIsThere) {
  Item item = only_item(R"({"key":"a","key":"b","leaf":{"name":"n"},"leaf":{"other":"o"},)"
                        R"("map":{"x":"1","y":"2"},"map":{"y":"3","z":null},"size":1,"size":2})");
  EXPECT_EQ(item.key, "b");
  EXPECT_EQ(item.size, 2);
  EXPECT_EQ(item.leaf, (Leaf{"n", "o"}));
  // The second map reads into the first: x is kept, y is overwritten, and the null value for z
  // becomes an empty text.
  EXPECT_EQ(item.map, (StringMap{{"x", "1"}, {"y", "3"}, {"z", ""}}));
  // Lists: position by position into the records there, then cut.
  Outer o = read_ok(
      R"({"Items":[{"key":"a","size":1},{"key":"b"}],"Items":[{"size":7,"leaf":{"name":"n"}}]})");
  ASSERT_TRUE(o.Items);
  // The second list has one element, so the list is cut to one; that element is read into the
  // record already at position 0, keeping key "a" while size becomes 7.
  ASSERT_EQ(o.Items->size(), 1u);
  EXPECT_EQ((*o.Items)[0].key, "a");
  EXPECT_EQ((*o.Items)[0].size, 7);
  EXPECT_EQ((*o.Items)[0].leaf.name, "n");
  // The long text after the list bounds the check: two records must not leave the list holding
  // storage for many more.
  o = read_ok(R"({"Items":[{},{}],"pad":")" + std::string(100000, 'x') + R"("})");
  EXPECT_EQ(o.Items->size(), 2u);
  EXPECT_LE(o.Items->capacity(), 8u);
  // A second, empty list empties the one already read.
  o = read_ok(R"({"Items":[{"key":"a"}],"Items":[]})");
  EXPECT_EQ(o.Items, std::vector<Item>{});
  // A longer second list reads {} into position 0, keeping "a", and adds a fresh record at
  // position 1.
  o = read_ok(R"({"Items":[{"key":"a"}],"Items":[{},{"key":"b"}]})");
  ASSERT_EQ(o.Items->size(), 2u);
  EXPECT_EQ((*o.Items)[0].key, "a");
  EXPECT_EQ((*o.Items)[1].key, "b");
}

TEST(Reader, NullLeavesValuesAndEmptiesListsAndMaps) {
  Item item =
      only_item(R"({"key":"k","size":4,"count":2,"flag":true,"when":"2020-06-01T12:34:56Z",)"
                R"("leaf":{"name":"n"},"raw":[1],"maybe":"m","map":{"a":"b"}})");
  Item after = only_item(
      R"({"key":"k","size":4,"count":2,"flag":true,"when":"2020-06-01T12:34:56Z",)"
      R"("leaf":{"name":"n"},"raw":[1],"maybe":"m","map":{"a":"b"},)"
      R"("key":null,"size":null,"count":null,"flag":null,"when":null,"leaf":null,"raw":null})");
  // Null on each non-optional member leaves the value already read, so the record equals the one
  // without the nulls.
  EXPECT_EQ(after, item);
  // On optional members null resets them to absent instead.
  after = only_item(R"({"map":{"a":"b"},"map":null,"maybe":"m","maybe":null})");
  EXPECT_FALSE(after.map.has_value());
  EXPECT_FALSE(after.maybe.has_value());
  // A null element leaves an empty record at its position.
  Outer o = read_ok(R"({"Items":[null,{"key":"b"}],"leaves":[{"name":"x"}],"leaves":null})");
  ASSERT_EQ(o.Items->size(), 2u);
  EXPECT_EQ((*o.Items)[0], Item{});
  // Null on a list that is not optional empties it.
  EXPECT_TRUE(o.leaves.empty());
}

TEST(Reader, TextsAreUnescapedAndMadeValidUtf8) {
  struct Case {
    std::string json, text;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u003c\u00e9\u20AC")", "<\xC3\xA9\xE2\x82\xAC"},
      {R"("x\u0000y")", std::string("x\0y", 3)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xEF\xBF\xBD\xC3\xA9\x7F\"", "\xEF\xBF\xBD\xC3\xA9\x7F"},
      {"\"" + std::string(33, 'a') + "\\n" + std::string(20, 'b') + "\"",
       std::string(33, 'a') + "\n" + std::string(20, 'b')},
  };
  // Each case is read both as a field's value and as a map's key and value, so keys are unescaped
  // and repaired the same way as values.
  for (const Case& c : cases) {
    EXPECT_EQ(only_item(R"({"key":)" + c.json + "}").key, c.text) << c.json;
    EXPECT_EQ(only_item(R"({"map":{)" + c.json + ":" + c.json + "}}").map,
              (StringMap{{c.text, c.text}}))
        << c.json;
  }
}

TEST(Reader, IntegersAsWritten) {
  EXPECT_EQ(only_item(R"({"size":1024})").size, 1024);
  EXPECT_EQ(only_item(R"({"size":-0})").size, 0);
  EXPECT_EQ(only_item(R"({"size":9223372036854775807})").size, INT64_MAX);
  EXPECT_EQ(only_item(R"({"size":-9223372036854775808})").size, INT64_MIN);
  EXPECT_EQ(only_item(R"({"count":-2147483648})").count, INT32_MIN);
  // Each of these is valid JSON but not an exact int64: a fraction, an exponent, or out of range
  // by one or more. Each gives a wrong-kind error whose message quotes the number as written.
  const std::string into_size = " into field Item.size of type std::int64_t";
  for (std::string number : {"1.0", "1e3", "1E+3", "9223372036854775808", "-9223372036854775809",
                             "18446744073709551616", "99999999999999999999"}) {
    EXPECT_EQ(read_error(R"({"Items":[{"size":)" + number + "}]}", "WrongKindError"),
              "json: cannot unmarshal number " + number + into_size);
  }
  // One past the int32 maximum fits in int64 but still fails for the int32 member.
  EXPECT_EQ(read_error(R"({"Items":[{"count":2147483648}]})"),
            "json: cannot unmarshal number 2147483648 into field Item.count of type std::int32_t");
}

TEST(Reader, WrongKindNamesTheFieldAndItsType) {
  struct Case {
    std::string payload, message;
  };
  const std::string pre = "json: cannot unmarshal ";
  const Case cases[] = {
      {R"({"Items":[{"key":1}]})", "number into field Item.key of type std::string"},
      {R"({"Items":[{"key":true}]})", "bool into field Item.key of type std::string"},
      {R"({"Items":[{"key":{}}]})", "object into field Item.key of type std::string"},
      {R"({"Items":[{"key":[]}]})", "array into field Item.key of type std::string"},
      {R"({"Items":[{"size":"1024"}]})", "string into field Item.size of type std::int64_t"},
      {R"({"Items":[{"size":false}]})", "bool into field Item.size of type std::int64_t"},
      {R"({"Items":[{"size":{}}]})", "object into field Item.size of type std::int64_t"},
      {R"({"Items":[{"flag":"true"}]})", "string into field Item.flag of type bool"},
      {R"({"Items":[{"flag":1}]})", "number into field Item.flag of type bool"},
      {R"({"Items":[{"leaf":"x"}]})", "string into field Item.leaf of type Leaf"},
      {R"({"Items":[{"leaf":[]}]})", "array into field Item.leaf of type Leaf"},
      {R"({"Items":[{"leaf":{"name":2}}]})", "number into field Leaf.name of type std::string"},
      {R"({"Items":[{"map":"x"}]})",
       "string into field Item.map of type std::map<std::string, std::string>"},
      {R"({"Items":[{"map":[]}]})",
       "array into field Item.map of type std::map<std::string, std::string>"},
      {R"({"Items":[{"map":{"a":1}}]})", "number into field Item.map of type std::string"},
      {R"({"Items":[{"map":{"a":{}}}]})", "object into field Item.map of type std::string"},
      {R"({"Items":[{"maybe":1}]})", "number into field Item.maybe of type std::string"},
      {R"({"Items":{}})", "object into field Outer.Items of type std::vector<Item>"},
      {R"({"Items":"x"})", "string into field Outer.Items of type std::vector<Item>"},
      {R"({"Items":[{},5]})", "number into field Outer.Items of type Item"},
      {R"({"Items":[[]]})", "array into field Outer.Items of type Item"},
      {R"({"leaves":true})", "bool into field Outer.leaves of type std::vector<Leaf>"},
      {R"({"leaves":["x"]})", "string into field Outer.leaves of type Leaf"},
  };
  // Every case must be a WrongKindError; the message names the record and field together with the
  // member type, or for list and map elements the element type.
  for (const Case& c : cases) EXPECT_EQ(read_error(c.payload, "WrongKindError"), pre + c.message);
}

TEST(Reader, FirstWrongKindWinsAndDateTimeErrorEndsAtOnce) {
  // Reading goes on past the first wrong kind, but it is the first one, Item.key, that is reported
  // rather than size or ab.
  EXPECT_EQ(read_error(R"({"Items":[{"key":1,"size":"x"}],"ab":2})"),
            "json: cannot unmarshal number into field Item.key of type std::string");
  // A date-time error after a wrong kind is the one reported.
  EXPECT_EQ(read_error(R"({"Items":[{"key":1,"when":"x"},{"when":"y"}]})", "DateTimeError"),
            R"(parsing time ""x"" as ""YYYY-MM-DDThh:mm:ssTZD"": cannot parse "x"" as "YYYY")");
  // A date-time that is not a string is also a DateTimeError, quoting the number as written.
  EXPECT_EQ(read_error(R"({"Items":[{"when":5}]})"),
            R"(parsing time "5" as ""YYYY-MM-DDThh:mm:ssTZD"": cannot parse "5" as """)");
  // 2021 is not a leap year, so February 29 fails on the day's range.
  EXPECT_EQ(read_error(R"({"Items":[{"when":"2021-02-29T00:00:00Z"}]})"),
            R"(parsing time ""2021-02-29T00:00:00Z"": day out of range)");
  // The syntax test comes first: a fault at the end wins over both.
  EXPECT_EQ(read_error(R"({"Items":[{"key":1,"when":"x"}]} x)", "SyntaxError"),
            "invalid character 'x' after top-level value");
}

// The reader checks syntax as it reads: every prefix and every one-byte change
// of a payload gives the syntax test's message whenever that test fails.
TEST(Reader, SyntaxFaultsAnywhereGiveTheSyntaxMessage) {
  // Exercises every member kind, escapes, nested unknown values and surrounding blanks, so that
  // prefixes and changes hit every reading path.
  const std::string payload =
      R"( {"Items":[{"key":"a\u00e9\ud83d\ude00","size":-12,"count":3,"flag":true,"maybe":null,)"
      R"("when":"2020-06-01T14:34:56.5+02:00","leaf":{"name":"n","x":[1.5e-3,{}]},)"
      R"("map":{"k":"v","n":null},"raw":[false,"\"",{"a":[]}]},null],"ab":"x","zz":-0.0E+1} )";
  ASSERT_EQ(read_ok(payload).ab, "x");
  // When check_syntax fails, read must fail with the same text; when it passes, read may still
  // fail, but never with a syntax error.
  auto check = [](const std::string& text) {
    auto syntax = check_syntax(text);
    auto result = read<Outer>(text);
    if (!syntax) {
      ASSERT_FALSE(result.has_value()) << text;
      EXPECT_EQ(result.error()->text(), syntax.error()->text()) << text;
    } else if (!result) {
      EXPECT_NE(result.error()->kind(), "SyntaxError") << text;
    }
  };
  // Every prefix of the payload, from empty up to one byte short.
  for (std::size_t n = 0; n < payload.size(); ++n) check(payload.substr(0, n));
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // Each byte is replaced in turn by each of ten characters, which between them break strings,
    // escapes, structure and numbers, or leave the payload valid.
    for (char c : {'x', '"', '\\', ',', ':', '}', ']', '\x01', '1', ' '}) {
      std::string changed = payload;
      changed[i] = c;
      check(changed);
    }
  }
}

TEST(Reader, DateTimeValuesAndRawValues) {
  Item item = only_item(R"({"when":"2020-06-01T14:34:56.5-07:30","raw":{ "a" : [1, 2] }})");
  // The fraction .5 is kept as 500000000 nanoseconds and the offset -07:30 as -450 minutes.
  EXPECT_EQ(item.when, (DateTime{2020, 6, 1, 14, 34, 56, 500000000, -450}));
  // Raw values keep the payload's spacing, escapes and number form unchanged.
  EXPECT_EQ(item.raw.text, R"({ "a" : [1, 2] })");
  EXPECT_EQ(only_item(R"({"raw":1.5e3})").raw.text, "1.5e3");
  EXPECT_EQ(only_item(R"({"raw":"a\"b"})").raw.text, R"("a\"b")");
  EXPECT_EQ(only_item(R"({"raw":-2})").raw.text, "-2");
}

TEST(Reader, WhatReadsWritesBackToTheSameRecord) {
  const std::string payload =
      R"({"Items":[{"key":"a\u003cb","size":-5,"count":3,"flag":true,)"
      R"("when":"2020-06-01T14:34:56.000000001+02:00","leaf":{"name":"\u2028"},)"
      R"("map":{"b":"1","a":"\ud83d"},"raw":[1,2],"maybe":"m"}],"leaves":[{}],"ab":"\u00e9"})";
  Outer first = read_ok(payload);
  auto text = write(first);
  ASSERT_TRUE(text.has_value());
  // The written text must read back into a record equal to the first, including a lone surrogate
  // already turned into a replacement character and a timestamp with nanosecond precision.
  EXPECT_EQ(read_ok(*text), first);
}

// Four threads each read, write and fail to read 500 times; each thread counts into its own slot,
// so no counter is shared between threads.
TEST(Reader, ConcurrentReadingAndWriting) {
  const std::string payload =
      R"({"Items":[{"key":"k","when":"2020-06-01T12:34:56Z","map":{"b":"1","a":"2"}}]})";
  const std::string expected = write(read_ok(payload)).value();
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto event = read<Outer>(payload);
        auto bad = read<Outer>(R"({"Items":[{"when":"x"}]} x)");
        // The bad payload must fail in every thread; any success or any output differing from the
        // single-threaded text counts as a mismatch.
        if (!event || !*event || write(**event).value() != expected || bad) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace json
