/*
 * Reads RFC 3339 text into instants and writes instants back as text, using integer calendar
 * arithmetic. parse_date_time does the reading for both parse functions: small readers each
 * advance a shared position past what they accept, and the range checks run once the whole text
 * has matched. In the other direction the offset formatters take whole seconds, rounded down, and
 * turn the day number into a date with civil_from_days. Nothing here changes after start-up except
 * local variables.
 */
#include "src/core/time.h"

#include <date/date.h>
#include <fmt/format.h>

namespace vorn {

namespace chr = std::chrono;

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count towards the previous year, so years run from March and a leap day
  // comes last, where it shifts no other month. 1970-01-01 becomes year 1969: era 4, year 369 of
  // the era, day 306 of the year, so 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to land in the era below.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, through the same eras of 146097 days and years starting in
// March.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days gathered so far, after which dividing by 365 gives the year of the
  // era, 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March = 0, so 10 and 11 are January and February, which the next line moves
  // into the following calendar year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table directly.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

const int64_t kMinSecond = days_from_civil(-262143, 1, 1) * 86400;
// The added 86399 seconds reach the last second of the final day.
const int64_t kMaxSecond = days_from_civil(262142, 12, 31) * 86400 + 86399;

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  // The position moves only on success.
  pos += n;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// The fraction after '.', as nanoseconds; at least one digit.
bool fraction(std::string_view s, std::size_t& pos, uint32_t& nanos) {
  std::size_t start = pos;
  uint32_t value = 0;
  std::size_t count = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    // Digits after the ninth are consumed but not added, which truncates the value and keeps it
    // within 32 bits. Shorter fractions are scaled up below: ".5" becomes 500000000.
    if (count < 9) value = value * 10 + static_cast<uint32_t>(s[pos] - '0');
    ++count;
    ++pos;
  }
  if (pos == start) return false;
  for (std::size_t i = count; i < 9; ++i) value *= 10;
  nanos = value;
  return true;
}

// "Z", "z" or ±HH:MM, as minutes east of UTC.
bool offset(std::string_view s, std::size_t& pos, int& minutes) {
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
    minutes = 0;
    return true;
  }
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  unsigned hh = 0, mm = 0;
  if (!digits(s, pos, 2, hh) || !expect(s, pos, ':') || !digits(s, pos, 2, mm)) return false;
  if (hh > 23 || mm > 59) return false;
  // The sign covers hours and minutes alike: "-05:30" is -330.
  minutes = sign * static_cast<int>(hh * 60 + mm);
  return true;
}

}  // namespace

std::optional<DateTime> parse_date_time(std::string_view s) {
  std::size_t pos = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute) || !expect(s, pos, ':') ||
      !digits(s, pos, 2, second)) {
    return std::nullopt;
  }
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (!fraction(s, pos, nanos)) return std::nullopt;
  }
  int offset_minutes = 0;
  // Anything left after the zone makes the whole text invalid.
  if (!offset(s, pos, offset_minutes) || pos != s.size()) return std::nullopt;
  // The month is checked first because days_in_month may only be called with 1 to 12.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (second == 60) {  // a leap second: the 59th second, one second of nanoseconds more
    second = 59;
    // A value of 1'000'000'000 or more marks a leap second for the callers; both parse_rfc3339
    // functions refuse it by that test.
    nanos += 1'000'000'000;
  }
  DateTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.nanos = nanos;
  // An offset east of UTC is ahead, so it is subtracted: 01:00:00+01:00 on 1970-01-01 is second 0.
  // The date fields above keep the text's own calendar day, which can differ from the UTC day of
  // this instant.
  t.unix_seconds =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - int64_t{offset_minutes} * 60;
  return t;
}

std::optional<chr::system_clock::time_point> parse_rfc3339(std::string_view text) {
  auto parsed = parse_date_time(text);
  if (!parsed || parsed->nanos >= 1'000'000'000) return std::nullopt;
  // The clock counts nanoseconds in 64 bits: about 1677 to 2262. A second outside would
  // overflow, so such a text is no instant the program can hold.
  constexpr auto kLimit = chr::duration_cast<chr::seconds>(chr::system_clock::duration::max()).count() - 1;
  // kLimit is one second short of the clock's end, which leaves room for the fraction added below.
  if (parsed->unix_seconds < -kLimit || parsed->unix_seconds > kLimit) return std::nullopt;
  return chr::system_clock::time_point(chr::seconds(parsed->unix_seconds)) + chr::nanoseconds(parsed->nanos);
}

std::optional<WideTime> parse_rfc3339_wide(std::string_view text) {
  auto parsed = parse_date_time(text);
  if (!parsed || parsed->nanos >= 1'000'000'000) return std::nullopt;
  return WideTime(chr::seconds(parsed->unix_seconds)) + chr::nanoseconds(parsed->nanos);
}

bool representable(int64_t unix_seconds) { return unix_seconds >= kMinSecond && unix_seconds <= kMaxSecond; }

std::string rfc3339_utc_offset_seconds(int64_t unix_seconds) {
  int64_t days = unix_seconds / 86400;
  int64_t rest = unix_seconds % 86400;
  // The remainder of a negative second is negative, so a day is borrowed: -1 becomes day -1 with
  // 86399 left, 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", y, m, d, rest / 3600, (rest % 3600) / 60, rest % 60);
}

std::string rfc3339_utc_millis(chr::system_clock::time_point t) {
  // The precision of the time point sets the digits that %S prints, so there are always three,
  // even ".000". floor rounds down before 1970 as well.
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<chr::milliseconds>(t));
}

// The explicit WideTime selects the other overload; passing t itself would call this function
// again.
std::string rfc3339_utc_offset(chr::system_clock::time_point t) { return rfc3339_utc_offset(WideTime(t)); }

std::string rfc3339_utc_offset(WideTime t) {
  const int64_t secs = unix_seconds(t);
  // unix_seconds rounds down, so this lies in 0 to 999'999'999 even before 1970. The product is
  // formed in 128 bits, since it can exceed 64.
  const auto nanos = static_cast<int64_t>(t.time_since_epoch().count() - WideCount{secs} * 1'000'000'000);
  std::string text = rfc3339_utc_offset_seconds(secs);
  text.resize(text.size() - 6);  // the "+00:00"
  if (nanos != 0) {
    // Padded to nine digits so that leading zeros survive, then shortened by whole groups of
    // three: 500000000 is written ".500" and 120000 is written ".000120".
    std::string digits = fmt::format("{:09}", nanos);
    std::size_t keep = 9;
    while (keep > 3 && digits.compare(keep - 3, 3, "000") == 0) keep -= 3;
    text += "." + digits.substr(0, keep);
  }
  return text + "+00:00";
}

int64_t unix_seconds(WideTime t) {
  // Rounded down: 1969-12-31T23:59:59.5Z is second -1.
  WideCount count = t.time_since_epoch().count();
  WideCount seconds = count / 1'000'000'000;
  // The division truncates towards zero, so a negative remainder means the quotient is one too
  // high.
  if (count % 1'000'000'000 < 0) --seconds;
  return static_cast<int64_t>(seconds);
}

int64_t unix_seconds(chr::system_clock::time_point t) {
  return chr::duration_cast<chr::seconds>(t.time_since_epoch()).count();
}

chr::system_clock::time_point from_unix_seconds(int64_t seconds) {
  return chr::system_clock::time_point(chr::seconds(seconds));
}

}  // namespace vorn
