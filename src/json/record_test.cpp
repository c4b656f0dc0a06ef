/*
 * Checks the compile-time rules of record.h through the traits that CheckedRecord asserts. Four
 * small records are tested with has_verbatim_keys and has_member_kinds: one passes both, one uses
 * '_' and '-' in its keys, one has a quote in its key and one a float member. The records that
 * break a rule are never given to the reader or writer, where they would stop the build. Run-time
 * tests then list accepted and refused keys for is_verbatim_key, and static_asserts list which
 * member types is_member_kind accepts.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {
namespace {

struct Plain {
  std::string text;
  static constexpr std::string_view type_name = "Plain";
  static constexpr auto fields = std::tuple{field("text", &Plain::text)};
};

// Keys that outside formats fix, with '_' and '-'.
struct OutsideKeys {
  std::string type;
  std::string id;
  std::string amz;
  static constexpr std::string_view type_name = "OutsideKeys";
  static constexpr auto fields =
      std::tuple{field("__type", &OutsideKeys::type), field("installation_id", &OutsideKeys::id),
                 field("x-amz-id-2", &OutsideKeys::amz)};
};

// The quote byte in its key makes has_verbatim_keys false, while its member kind still passes.
struct QuotedKey {
  std::string text;
  static constexpr std::string_view type_name = "QuotedKey";
  static constexpr auto fields = std::tuple{field("a\"b", &QuotedKey::text)};
};

// float is not a member kind, so has_member_kinds fails although its key passes.
struct FloatMember {
  float ratio = 0;
  static constexpr std::string_view type_name = "FloatMember";
  static constexpr auto fields = std::tuple{field("ratio", &FloatMember::ratio)};
};

// A record that breaks a rule stops the build in the reader and the writer
// (one static_assert each, in json::detail::CheckedRecord); these are the
// traits those asserts test.
static_assert(has_verbatim_keys<Plain> && has_member_kinds<Plain>);
static_assert(has_verbatim_keys<OutsideKeys>);
static_assert(!has_verbatim_keys<QuotedKey> && has_member_kinds<QuotedKey>);
static_assert(has_verbatim_keys<FloatMember> && !has_member_kinds<FloatMember>);

TEST(Record, KeysAreAsciiLettersDigitsUnderscoreAndHyphen) {
  // The empty key passes because is_verbatim_key has no byte to refuse.
  for (std::string_view key : {"Records", "eTag", "s3", "__type", "app_title", "x-amz-id-2", ""}) {
    EXPECT_TRUE(is_verbatim_key(key)) << key;
  }
  // Bytes that writing as they stand or matching with ASCII folding would break.
  const std::string_view refused[] = {"a\"b",
                                      "a\\b",
                                      "a b",
                                      "a\tb",
                                      std::string_view("a\0b", 3),
                                      "a\x7f",
                                      "\xC3\xA9t\xC3\xA9",
                                      "\xE2\x84\xAA"
                                      "ey",
                                      "a.b",
                                      "a:b",
                                      "a/b",
                                      "<b>"};
  for (std::string_view key : refused) {
    EXPECT_FALSE(is_verbatim_key(key)) << key;
  }
}

TEST(Record, MemberKindsAreThoseBothReaderAndWriterHandle) {
  static_assert(is_member_kind<std::string> && is_member_kind<std::int64_t> &&
                is_member_kind<std::int32_t> && is_member_kind<bool> && is_member_kind<DateTime> &&
                is_member_kind<RawValue> && is_member_kind<StringMap> && is_member_kind<Plain> &&
                is_member_kind<std::vector<Plain>>);
  static_assert(is_member_kind<std::optional<std::string>> &&
                is_member_kind<std::optional<std::vector<Plain>>> &&
                is_member_kind<std::optional<StringMap>>);
  static_assert(!is_member_kind<float> && !is_member_kind<double> &&
                !is_member_kind<std::uint64_t> && !is_member_kind<std::int16_t> &&
                !is_member_kind<char> && !is_member_kind<const char*> &&
                !is_member_kind<std::string_view>);
  // A vector is a member kind only when its elements are records, and an optional of an optional
  // is refused by its own specialization.
  static_assert(!is_member_kind<std::vector<std::string>> && !is_member_kind<std::vector<bool>> &&
                !is_member_kind<std::map<std::string, std::int64_t>> &&
                !is_member_kind<std::optional<std::optional<std::string>>> &&
                !is_member_kind<std::optional<float>>);
  // The body is made only of static_asserts, so SUCCEED records a pass at run time.
  SUCCEED();
}

}  // namespace
}  // namespace json
