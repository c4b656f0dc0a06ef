// Credential expiry times: what is read, and as which instant.
#include "aws/expiration.h"

#include <gtest/gtest.h>

namespace aws {
namespace {

// Nanoseconds since the epoch, so each expectation is one integer compare.
std::int64_t epoch_ns(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

TEST(ExpirationTest, ReadsRfc3339) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    // Zero unless a case gives a fraction.
    std::int64_t nanos = 0;
  } cases[] = {
      {"2024-01-02T03:04:05Z", 1704164645},
      {"2024-01-02t03:04:05z", 1704164645},  // RFC 3339 allows lower case
      {"2024-01-02T03:04:05.5Z", 1704164645, 500000000},
      {"2024-01-02T03:04:05.1234567891Z", 1704164645, 123456789},  // nine digits count
      {"2024-01-02T05:04:05+02:00", 1704164645},
      {"2024-01-01T23:04:05-04:00", 1704164645},
      {"2016-12-31T23:59:60Z", 1483228800},  // a leap second
      {"2023-02-31T00:00:00Z", 1677801600},  // runs into March
      {"1969-12-31T23:59:59Z", -1},
  };
  // Each case's text is streamed into the failure message, so a failing row names itself.
  for (const auto& c : cases) {
    auto t = parse_expiration(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(epoch_ns(*t), c.seconds * 1000000000 + c.nanos) << c.text;
  }
}

// Covers a missing zone, a missing T, short fields, out-of-range fields, an empty fraction, an
// offset without a colon, trailing and surrounding characters, and the empty text.
TEST(ExpirationTest, RejectsAnythingElse) {
  for (const char* text :
       {"", "2024-01-02", "2024-01-02T03:04:05", "2024-01-02 03:04:05Z", "2024-01-02T3:04:05Z",
        "24-01-02T03:04:05Z", "2024-13-02T03:04:05Z", "2024-01-32T03:04:05Z",
        "2024-01-00T03:04:05Z", "2024-01-02T24:00:00Z", "2024-01-02T03:60:05Z",
        "2024-01-02T03:04:61Z", "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05+0200",
        "2024-01-02T03:04:05Z ", "\"2024-01-02T03:04:05Z\""}) {
    auto t = parse_expiration(text);
    ASSERT_FALSE(t) << text;
    // The error repeats the input verbatim inside quotes.
    EXPECT_EQ(t.error()->text(),
              "parsing time \"" + std::string(text) + "\": not an RFC 3339 date-time");
  }
}

}  // namespace
}  // namespace aws
