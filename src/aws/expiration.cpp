/*
 * Parses RFC 3339 date-times into system_clock instants. The parser reads the fixed-width fields
 * in order, then an optional fraction and a zone, and rejects any leftover characters. It checks
 * ranges only after all fields are read. It then turns the civil date into days since the epoch
 * and adjusts for the offset.
 */
#include "aws/expiration.h"

#include <cstdint>

namespace aws {
namespace {

// Reads exactly `count` digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t count, int& out) {
  // The bounds are checked before any digit is read; on failure neither pos nor out changes.
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += count;
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day falls at the end of the year.
  y -= m <= 2;
  // Floor division, so that years before 0 land in the right 400-year era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::string ExpirationError::text() const {
  return "parsing time \"" + value_ + "\": not an RFC 3339 date-time";
}

std::expected<std::chrono::system_clock::time_point, core::ErrorPtr> parse_expiration(
    std::string_view s) {
  auto invalid = [s] { return core::fail_with<ExpirationError>(s); };
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!read_digits(s, pos, 4, year) || !expect(s, pos, '-') || !read_digits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !read_digits(s, pos, 2, day)) {
    return invalid();
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return invalid();
  ++pos;
  if (!read_digits(s, pos, 2, hour) || !expect(s, pos, ':') || !read_digits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !read_digits(s, pos, 2, second)) {
    return invalid();
  }
  // The day is checked only against 31: "2023-02-31" passes and days_from_civil carries it into
  // March, giving 2023-03-03 at midnight.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return invalid();
  }
  std::int64_t nanos = 0;
  // Reads every fraction digit but keeps only the first nine: ".1234567891" gives 123456789.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return invalid();
    // Pads to nanoseconds: ".5" keeps 5, then multiplies it by ten eight times to give 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset_seconds = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om)) {
      return invalid();
    }
    // The offset is subtracted from local time: 05:04:05+02:00 minus 7200 seconds is 03:04:05 UTC.
    offset_seconds = sign * (oh * 3600 + om * 60);
  } else {
    return invalid();
  }
  // Anything after the zone fails, including a trailing blank.
  if (pos != s.size()) return invalid();
  std::int64_t secs =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset_seconds;
  // The conversion truncates to the clock's own resolution. Negative seconds, such as -1 for
  // 1969-12-31T23:59:59Z, give instants before the epoch.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace aws
