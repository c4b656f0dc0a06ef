/*
 * Tests the retry rules: the bounds and spread of delay(), the cap on long waits, reading and
 * adding Retry-After, the code and status lists, and which HttpError send failures are retried.
 */
#include "aws/retry.h"

#include <gtest/gtest.h>

#include "aws/http_error.h"

namespace aws {
namespace {

using namespace std::chrono_literals;

TEST(RetryDelayTest, StaysWithinItsBounds) {
  struct Case {
    int retries;
    bool throttled;
    std::chrono::nanoseconds low, high;  // [low, high)
  };
  // Each range is 2^retries × [B, 2B), with B = 30 ms, or 500 ms when throttled.
  const Case cases[] = {
      {0, false, 30ms, 60ms},   {1, false, 60ms, 120ms}, {2, false, 120ms, 240ms},
      {0, true, 500ms, 1000ms}, {1, true, 1s, 2s},       {2, true, 2s, 4s},
  };
  for (const auto& c : cases) {
    // min starts at the top and max at the bottom, so the first sample moves both.
    std::chrono::nanoseconds min = c.high, max = c.low;
    for (int i = 0; i < 2000; ++i) {
      auto d = retry::delay(c.retries, c.throttled, std::nullopt);
      ASSERT_GE(d, c.low);
      ASSERT_LT(d, c.high);
      min = std::min(min, d);
      max = std::max(max, d);
    }
    // The random part spreads over the range.
    EXPECT_LT(min, c.low + (c.high - c.low) / 10);
    EXPECT_GT(max, c.high - (c.high - c.low) / 10);
  }
}

TEST(RetryDelayTest, WaitsAboveFiveMinutesBecomeUpToFiveMinutes) {
  // 2^12 * 500 ms is far above 300 s.
  auto d = retry::delay(12, true, std::nullopt);
  EXPECT_GE(d, 150s);
  EXPECT_LT(d, 300s);
}

TEST(RetryDelayTest, AddsRetryAfter) {
  auto d = retry::delay(0, true, std::chrono::seconds(3));
  // 3 s plus a first throttled wait of [500 ms, 1000 ms).
  EXPECT_GE(d, 3500ms);
  EXPECT_LT(d, 4s);
}

TEST(RetryDelayTest, ReadsRetryAfterAsWholeSeconds) {
  EXPECT_EQ(retry::parse_retry_after("5"), std::chrono::seconds(5));
  EXPECT_EQ(retry::parse_retry_after("0"), std::chrono::seconds(0));
  EXPECT_EQ(retry::parse_retry_after(""), std::nullopt);
  // Only a whole nonnegative number is read; a fraction, a sign or the date form gives none.
  EXPECT_EQ(retry::parse_retry_after("1.5"), std::nullopt);
  EXPECT_EQ(retry::parse_retry_after("-1"), std::nullopt);
  EXPECT_EQ(retry::parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
}

TEST(RetryRulesTest, Codes) {
  for (auto code :
       {"ProvisionedThroughputExceededException", "ThrottledException", "Throttling",
        "ThrottlingException", "RequestLimitExceeded", "RequestThrottled",
        "RequestThrottledException", "TooManyRequestsException", "PriorRequestNotComplete",
        "TransactionInProgressException", "EC2ThrottledException"}) {
    EXPECT_TRUE(retry::is_throttle_code(code)) << code;
  }
  // Not on the throttle list, so not treated as throttling.
  EXPECT_FALSE(retry::is_throttle_code("ExecutionLimitExceeded"));
  EXPECT_TRUE(retry::is_timeout_code("RequestTimeoutException"));
  EXPECT_TRUE(retry::is_expired_credentials_code("RequestExpired"));
  for (int s : {500, 429, 502, 503, 504}) EXPECT_TRUE(retry::is_retryable_status(s)) << s;
  // 501 and 505 are server errors that are not sent again.
  for (int s : {400, 403, 501, 505}) EXPECT_FALSE(retry::is_retryable_status(s)) << s;
  // 500 is retried, but it does not count as throttled, so it gets the shorter base delay.
  EXPECT_FALSE(retry::is_throttle_status(500));
}

TEST(RetrySendFailureTest, DecidesOnWhatFailedAndTheSystemCode) {
  using Step = HttpError::Step;
  struct Case {
    const char* name;
    Step step;
    int code;  // errno; 0 for none
    const char* detail;
    bool retried;
  };
  const Case cases[] = {
      {"connect refused", Step::Dial, ECONNREFUSED, "", true},
      {"connect failed otherwise", Step::Dial, ENETUNREACH, "", true},
      {"name lookup", Step::Dial, 0, "no such host", true},
      {"refused on write", Step::Write, ECONNREFUSED, "", true},
      {"refused on read", Step::Read, ECONNREFUSED, "", true},
      {"time-out on read", Step::Read, ETIMEDOUT, "", true},
      {"try again on write", Step::Write, EAGAIN, "", true},
      {"reset on write", Step::Write, ECONNRESET, "", true},
      {"reset on read", Step::Read, ECONNRESET, "", false},
      {"broken pipe on write", Step::Write, EPIPE, "", true},
      {"broken pipe on read", Step::Read, EPIPE, "", true},
      {"other network error on read", Step::Read, EHOSTUNREACH, "", false},
      {"other network error on write", Step::Write, ENETDOWN, "", false},
      {"closed without reply", Step::Read, 0, "EOF", true},
      {"reply cut short", Step::Read, 0, "unexpected EOF", true},
      {"reply beyond its bound", Step::Read, 0, "reply body larger than 1048576 bytes", true},
      {"TLS handshake reset", Step::Tls, ECONNRESET, "", true},
      {"certificate refused", Step::Tls, 0, "certificate verify failed", true},
      {"control byte in a header", Step::Request, 0, "invalid header field value for \"X\"", true},
  };
  // Used only to build the errors; nothing is sent.
  const HttpError::Exchange exchange{"POST", "http://127.0.0.1:9/", "127.0.0.1", "9"};
  for (const auto& c : cases) {
    // A code of 0 gives an empty error_code, as for failures that carry only a detail text.
    std::error_code code =
        c.code ? std::error_code(c.code, std::system_category()) : std::error_code();
    HttpError e(c.step, exchange, code, c.detail);
    // On a mismatch, the case name and the error's text are printed.
    EXPECT_EQ(retry::is_retryable_send_failure(e), c.retried) << c.name << ": " << e.text();
  }
  // The HTTP layer's report of a canceled context is never retried.
  EXPECT_FALSE(retry::is_retryable_send_failure(HttpError::canceled("context canceled")));
  // A plain TextError is not an HttpError, so it is retried.
  EXPECT_TRUE(retry::is_retryable_send_failure(core::TextError("invalid endpoint: x")));
}

}  // namespace
}  // namespace aws
