/*
 * Checks base64_decode: padded and unpadded input decode alike, empty text decodes to empty, and
 * bad lengths, stray padding, characters outside the alphabet and newlines are refused.
 */
#include "lambda/base64.h"

#include <gtest/gtest.h>

namespace lambda {
namespace {

TEST(Base64, DecodesWithAndWithoutPadding) {
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_EQ(base64_decode("eyJhIjoxfQ=="), R"({"a":1})");
  EXPECT_EQ(base64_decode("eyJhIjoxfQ"), R"({"a":1})");
  EXPECT_EQ(base64_decode("YWJj"), "abc");
  EXPECT_EQ(base64_decode("+/8="), std::string("\xfb\xff"));
}

TEST(Base64, RefusesWhatIsNotBase64) {
  for (const char* bad : {"a", "ab=c", "abc!", "a===", "ab\n", "YR==", "eyJhIjoxfQ="}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace lambda
