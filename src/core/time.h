#pragma once
// Times as text: the one RFC 3339 reader and the named formatters every module writes
// times with. Pure functions; thread-safe.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

struct DateTime {
  int64_t unix_seconds = 0;  // the instant, whole seconds since 1970-01-01T00:00:00Z
  uint32_t nanos = 0;        // 0..999'999'999 (up to 1'999'999'999 for a leap second)
  int64_t year = 0;          // the calendar date in the text's own offset
  unsigned month = 0;
  unsigned day = 0;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; 't' or a space may stand for 'T' and 'z' for
// 'Z'; second 60 is a leap second. Extra fraction digits beyond nine are dropped.
std::optional<DateTime> parse_date_time(std::string_view text);

// The same text as an instant; nullopt when it is not one, names a leap second or lies
// outside the clock's range (about the years 1677 to 2262).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// An instant to the nanosecond over every year an RFC 3339 text can write (0000 to 9999).
// The system clock counts nanoseconds in 64 bits and ends in April 2262, so a time near
// that end overflows once a zone's offset is added, and a later one cannot be held at all.
// The clock's time points convert to it implicitly, and comparing one with it compares in
// the wide count.
__extension__ using WideCount = __int128;
using WideTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<WideCount, std::nano>>;

// The text as a wide instant; nullopt when it is not one or names a leap second.
std::optional<WideTime> parse_rfc3339_wide(std::string_view text);

// Whether the whole second lies in the representable range (years -262143 to 262142).
bool representable(int64_t unix_seconds);

// ---- Formatters ----
// "2024-05-01T10:30:00.123Z" (UTC, milliseconds).
std::string rfc3339_utc_millis(std::chrono::system_clock::time_point t);
// "2024-05-01T10:30:00.5+00:00": UTC with the zone written numerically, the fraction in
// groups of three digits as far as it is not zero (none for a whole second).
std::string rfc3339_utc_offset(std::chrono::system_clock::time_point t);
// The same over every year a wide instant holds (the years 0000 to 9999 at least).
std::string rfc3339_utc_offset(WideTime t);
// The second in UTC as "YYYY-MM-DDTHH:MM:SS+00:00" (zone written numerically, never "Z"),
// over the whole representable range.
std::string rfc3339_utc_offset_seconds(int64_t unix_seconds);

// ---- Seconds since 1970-01-01T00:00:00Z ----
int64_t unix_seconds(std::chrono::system_clock::time_point t);
// Rounded down, over the wide instant's years (which fit 64-bit seconds many times over).
int64_t unix_seconds(WideTime t);
std::chrono::system_clock::time_point from_unix_seconds(int64_t seconds);

}  // namespace vorn
