#pragma once
// RFC 3339 date-times as the store needs them: the instant exact to the nanosecond, the
// calendar date in the text's own offset, and a range wide enough that no real recording
// leaves it. (vorn::parse_rfc3339 of src/core gives only the instant, in a narrower range.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::storage {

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

// Whether the whole second lies in the representable range (years -262143 to 262142).
bool representable(int64_t unix_seconds);

// The second in UTC as "YYYY-MM-DDTHH:MM:SS+00:00" (zone written numerically, never "Z").
std::string format_utc_offset(int64_t unix_seconds);

}  // namespace vorn::storage
