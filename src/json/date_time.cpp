/*
 * Reads and writes the quoted JSON date-time form. parse_date_time walks a view `v` over the raw
 * text one element at a time, in the fixed order of the pattern. Each syntax failure reports the
 * element and the still unread rest through cannot_parse, and each bad value reports its field
 * through out_of_range. The day is checked against the length of its month only once the whole
 * text has been read. append_date_time formats every field into a stack buffer with put_digits and
 * put_at_least_two, then appends the buffer to `out` in one step.
 */
#include "json/date_time.h"

#include <charconv>
#include <memory>

#include "core/ascii.h"
#include "json/error.h"

namespace json {
namespace {

// The accepted form, in the notation of the W3C date-time profile of ISO 8601,
// between the double quotes of a JSON text.
constexpr std::string_view kPattern = "\"YYYY-MM-DDThh:mm:ssTZD\"";

// Builds: parsing time "<raw>" as ""YYYY-MM-DDThh:mm:ssTZD"": cannot parse "<rest>" as
// "<element>". The doubled quotes come from kPattern carrying its own quotes.
ErrorPtr cannot_parse(std::string_view raw, std::string_view rest, std::string_view element) {
  std::string message = "parsing time \"";
  message.append(raw).append("\" as \"").append(kPattern).append("\": cannot parse \"");
  message.append(rest).append("\" as \"").append(element).append("\"");
  return std::make_shared<DateTimeError>(std::move(message));
}

ErrorPtr out_of_range(std::string_view raw, std::string_view what) {
  std::string message = "parsing time \"";
  message.append(raw).append("\": ").append(what).append(" out of range");
  return std::make_shared<DateTimeError>(std::move(message));
}

// Bounds-checked, so looking ahead past the end gives false instead of reading beyond the view.
bool digit_at(std::string_view s, std::size_t i) {
  return i < s.size() && core::ascii::is_digit(s[i]);
}

// Precondition: s starts with two digits; every caller checks them with digit_at first.
int two_digits(std::string_view s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Precondition: month lies in 1 to 12. The parser rejects other months before it reaches the day
// check.
int days_in_month(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Writes exactly `width` digits from right to left, so the value is padded with zeros: 7 with
// width 4 gives "0007".
char* put_digits(char* p, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// At least two digits; more when the value needs them.
char* put_at_least_two(char* p, int value) {
  // Values outside 0 to 99 are written in full by to_chars: 123 gives "123".
  if (value >= 0 && value < 100) return put_digits(p, value, 2);
  return std::to_chars(p, p + 16, value).ptr;
}

}  // namespace

std::expected<DateTime, ErrorPtr> parse_date_time(std::string_view raw) {
  DateTime t;
  std::string_view v = raw;
  auto literal = [&v](char c) {
    if (v.empty() || v[0] != c) return false;
    v.remove_prefix(1);
    return true;
  };
  // A two-digit number; on failure `v` stays at the element.
  auto fixed_two = [&v](int& out) {
    if (!digit_at(v, 0) || !digit_at(v, 1)) return false;
    out = two_digits(v);
    v.remove_prefix(2);
    return true;
  };

  if (!literal('"')) return std::unexpected(cannot_parse(raw, v, "\""));
  // A text of fewer than four bytes after the quote fails here, with the whole remainder as the
  // rest.
  if (v.size() < 4) return std::unexpected(cannot_parse(raw, v, "YYYY"));
  const std::string_view year = v.substr(0, 4);
  // The four bytes are removed before they are checked, so a bad year reports the rest after them:
  // "20x0-06-…" gives the rest "-06-…".
  v.remove_prefix(4);
  t.year = 0;
  // Only digits are taken, so a sign fails ("-020") and year 0000 is accepted.
  for (char c : year) {
    if (!core::ascii::is_digit(c)) {
      return std::unexpected(cannot_parse(raw, v, "YYYY"));
    }
    t.year = t.year * 10 + (c - '0');
  }
  if (!literal('-')) return std::unexpected(cannot_parse(raw, v, "-"));
  if (!fixed_two(t.month)) return std::unexpected(cannot_parse(raw, v, "MM"));
  // The month is range-checked at once, so "2020-13-99T99…" reports the month and not the day or
  // hour.
  if (t.month < 1 || t.month > 12) return std::unexpected(out_of_range(raw, "month"));
  if (!literal('-')) return std::unexpected(cannot_parse(raw, v, "-"));
  // The day range waits until after the whole form has been read (see the check at the end).
  if (!fixed_two(t.day)) return std::unexpected(cannot_parse(raw, v, "DD"));
  if (!literal('T')) return std::unexpected(cannot_parse(raw, v, "T"));
  // The hour takes one or two digits.
  if (!digit_at(v, 0)) return std::unexpected(cannot_parse(raw, v, "hh"));
  // One or two digits: "123:34" takes 12, then fails at ':' with the rest "3:34…".
  if (digit_at(v, 1)) {
    t.hour = two_digits(v);
    v.remove_prefix(2);
  } else {
    t.hour = v[0] - '0';
    v.remove_prefix(1);
  }
  if (t.hour > 23) return std::unexpected(out_of_range(raw, "hour"));
  if (!literal(':')) return std::unexpected(cannot_parse(raw, v, ":"));
  if (!fixed_two(t.minute)) return std::unexpected(cannot_parse(raw, v, "mm"));
  if (t.minute > 59) return std::unexpected(out_of_range(raw, "minute"));
  if (!literal(':')) return std::unexpected(cannot_parse(raw, v, ":"));
  if (!fixed_two(t.second)) return std::unexpected(cannot_parse(raw, v, "ss"));
  if (t.second > 59) return std::unexpected(out_of_range(raw, "second"));
  // A fraction: a point and at least one digit, of which the first nine count.
  if (v.size() >= 2 && v[0] == '.' && digit_at(v, 1)) {
    std::size_t n = 1;
    int scale = 100000000;
    while (digit_at(v, n)) {
      if (n <= 9) {
        t.nanosecond += (v[n] - '0') * scale;
        scale /= 10;
      }
      ++n;
    }
    v.remove_prefix(n);
  }
  // Only an upper-case Z; "z" goes on to the offset check and fails there.
  if (!v.empty() && v[0] == 'Z') {
    v.remove_prefix(1);
  } else {
    // The size is tested before v[3] is read. "+0200" fails here with the rest left unchanged.
    if (v.size() < 6 || v[3] != ':') return std::unexpected(cannot_parse(raw, v, "TZD"));
    const std::string_view zone = v.substr(0, 6);
    // The six bytes are removed before the sign and digits are checked, so those failures report
    // the rest after them (for "*02:00", just the closing quote).
    v.remove_prefix(6);
    if (!digit_at(zone, 1) || !digit_at(zone, 2) || !digit_at(zone, 4) || !digit_at(zone, 5) ||
        (zone[0] != '+' && zone[0] != '-')) {
      return std::unexpected(cannot_parse(raw, v, "TZD"));
    }
    // Neither part is range-checked: "+99:99" gives 99 * 60 + 99 = 6039, and "-00:00" gives 0, the
    // same as Z.
    t.offset_minutes = two_digits(zone.substr(1)) * 60 + two_digits(zone.substr(4));
    if (zone[0] == '-') t.offset_minutes = -t.offset_minutes;
  }
  // After the zone only the closing quote may follow, and then nothing; "ZZ" fails here with the
  // rest "Z\"".
  if (!literal('"')) return std::unexpected(cannot_parse(raw, v, "\""));
  if (!v.empty()) {
    return std::unexpected(std::make_shared<DateTimeError>(
        "parsing time \"" + std::string(raw) + "\": extra text: \"" + std::string(v) + "\""));
  }
  // Checked last, so a form that fails elsewhere reports that failure first. The year matters only
  // for February: 2021-02-29 fails, 2024-02-29 passes.
  if (t.day < 1 || t.day > days_in_month(t.month, t.year)) {
    return std::unexpected(std::make_shared<DateTimeError>("parsing time \"" + std::string(raw) +
                                                           "\": day out of range"));
  }
  return t;
}

// The year bound lets four fixed digits hold the whole year. The other fields are not checked, and
// put_at_least_two writes them wider when needed.
bool append_date_time(std::string& out, const DateTime& t) {
  if (t.year < 0 || t.year > 9999) return false;
  char buf[96];
  char* p = buf;
  *p++ = '"';
  p = put_digits(p, t.year, 4);
  *p++ = '-';
  p = put_at_least_two(p, t.month);
  *p++ = '-';
  p = put_at_least_two(p, t.day);
  *p++ = 'T';
  p = put_at_least_two(p, t.hour);
  *p++ = ':';
  p = put_at_least_two(p, t.minute);
  *p++ = ':';
  p = put_at_least_two(p, t.second);
  // Trailing zeros are trimmed: 780 000 000 becomes ns 78 with 2 digits, giving ".78". The loop
  // ends because ns is above 0.
  if (t.nanosecond > 0 && t.nanosecond < 1000000000) {
    *p++ = '.';
    int ns = t.nanosecond, digits = 9;
    while (ns % 10 == 0) {
      ns /= 10;
      --digits;
    }
    p = put_digits(p, ns, digits);
  }
  // An offset of 0 is always written as Z, so "+00:00" is written back as "Z".
  if (t.offset_minutes == 0) {
    *p++ = 'Z';
  } else {
    // Widened so that negating the most negative int stays in range.
    const long long offset = t.offset_minutes;
    const long long magnitude = offset < 0 ? -offset : offset;
    *p++ = offset < 0 ? '-' : '+';
    // Hours under 100 take two digits (-30 gives "-00:30"); 6039 gives 100 hours and 39 minutes,
    // written "+100:39".
    if (magnitude / 60 < 100) {
      p = put_digits(p, static_cast<int>(magnitude / 60), 2);
    } else {
      p = std::to_chars(p, p + 24, magnitude / 60).ptr;
    }
    *p++ = ':';
    p = put_digits(p, static_cast<int>(magnitude % 60), 2);
  }
  *p++ = '"';
  // The only append, so a false return above leaves `out` untouched.
  out.append(buf, static_cast<std::size_t>(p - buf));
  return true;
}

}  // namespace json
