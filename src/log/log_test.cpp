/*
 * Tests the logger through a LogSink, which keeps each line in memory under the logger's lock,
 * except where a test needs real writes to standard error. The tests check the line's form and
 * local time, that the argument is copied byte for byte, that a failed write does not stop the
 * caller, and that lines written at once by many threads come out whole.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log_testing.h"

namespace {

using logger::testing::has_header;
using logger::testing::lines_of;

// "YYYY/MM/DD hh:mm:ss " for `t` in local time.
std::string stamp(std::time_t t) {
  // localtime_r takes the zone from TZ, so this stamp follows the zone that a test sets.
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

TEST(LoggerTest, LineIsLocalDateTimeMessageAndLineFeed) {
  // A zone 5 h 45 min east of UTC, given inline so that no zone file is needed.
  setenv("TZ", "XYZ-05:45", 1);
  tzset();
  logger::testing::LogSink sink;
  // The clock is read on both sides of the call: a second may turn between them, so the logger's
  // stamp may match either one.
  std::time_t before = std::time(nullptr);
  logger::printf("Processing %s", "resize-fn");
  std::time_t after = std::time(nullptr);
  std::string out = sink.standard_error();
  EXPECT_TRUE(out == stamp(before) + "Processing resize-fn\n" ||
              out == stamp(after) + "Processing resize-fn\n")
      << out;
  std::tm utc{};
  gmtime_r(&before, &utc);
  // The header's hour starts at offset 11 and its minute at offset 14, as in "2020/06/01 12:34:56
  // ".
  int minutes = std::stoi(out.substr(11, 2)) * 60 + std::stoi(out.substr(14, 2));
  int utc_minutes = utc.tm_hour * 60 + utc.tm_min;
  // Adding a whole day before the modulo keeps the difference positive across midnight; 5 h 45 min
  // is 345 minutes, and 346 allows for the minute turning between `before` and the logger's
  // reading of the clock.
  EXPECT_TRUE((minutes - utc_minutes + 24 * 60) % (24 * 60) == 345 ||
              (minutes - utc_minutes + 24 * 60) % (24 * 60) == 346)
      << out;
  // Restores the process's zone so that later tests stamp in the default zone.
  unsetenv("TZ");
  tzset();
}

TEST(LoggerTest, ArgumentIsWrittenVerbatim) {
  struct Case {
    std::string format, arg, message;
  };
  const Case cases[] = {
      {"Processing %s", "", "Processing \n"},
      {"Processing %s", "100%s %d %%", "Processing 100%s %d %%\n"},
      {"Processing %s", "fn\n", "Processing fn\n"},
      {"Started State Machine execution | ARN: %s", "arn:aws:states:x",
       "Started State Machine execution | ARN: arn:aws:states:x\n"},
  };
  for (const auto& c : cases) {
    logger::testing::LogSink sink;
    logger::printf(c.format, c.arg);
    std::string out = sink.standard_error();
    // The header is 20 bytes, so the message starts at offset 20.
    ASSERT_GE(out.size(), 20u);
    EXPECT_TRUE(has_header(out)) << out;
    EXPECT_EQ(out.substr(20), c.message);
  }
  logger::testing::LogSink sink;
  // A message that already ends with a line feed gets no second one.
  logger::print("plain\n");
  EXPECT_EQ(sink.standard_error().substr(20), "plain\n");
}

TEST(LoggerTest, FailedWriteIsIgnored) {
  // No LogSink here: the real write path runs, so standard error is pointed at /dev/full, where
  // every write fails, and is put back afterwards.
  int saved = ::dup(STDERR_FILENO);
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ::dup2(full, STDERR_FILENO);
  logger::printf("Processing %s", "nowhere");
  ::dup2(saved, STDERR_FILENO);
  ::close(full);
  ::close(saved);
  // The test passes as long as printf returns.
  SUCCEED();
}

TEST(LoggerConcurrentTest, ConcurrentLinesNeverMix) {
  constexpr int kThreads = 8, kLines = 200;
  logger::testing::LogSink sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread writes one letter of its own, so a line holding two letters would show that
      // lines mixed.
      const std::string arg(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logger::printf("Processing %s", arg);
    });
  }
  for (auto& t : threads) t.join();
  auto lines = lines_of(sink.standard_error());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    // 20 bytes of header, 11 of "Processing " and 3000 of the argument.
    ASSERT_EQ(line.size(), 20u + 11u + 3000u);
    const std::string body = line.substr(31);
    ASSERT_EQ(body, std::string(3000, body[0]));
  }
}

}  // namespace
