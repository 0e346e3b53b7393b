/*
 * Checks the RFC 3339 reader, the wider date-time reader of the store and the formatters. Both
 * readers must agree wherever both accept a text, and the tests mark where only the store's reader
 * does.
 */
#include "src/core/time.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

using namespace std::chrono;

TEST(Time, Rfc3339RoundTripsAndHonoursOffsets) {
  auto t = parse_rfc3339("2024-05-01T10:30:00.123Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(rfc3339_utc_millis(*t), "2024-05-01T10:30:00.123Z");
  EXPECT_EQ(parse_rfc3339("2024-05-01T12:30:00+02:00"), parse_rfc3339("2024-05-01T10:30:00Z"));
  // The offset is subtracted to reach UTC: 08:00 at -02:30 is 10:30.
  EXPECT_EQ(parse_rfc3339("2024-05-01T08:00:00-02:30"), parse_rfc3339("2024-05-01T10:30:00Z"));
  EXPECT_EQ(unix_seconds(*parse_rfc3339("1970-01-01T00:01:40Z")), 100);
  EXPECT_EQ(from_unix_seconds(100), *parse_rfc3339("1970-01-01T00:01:40Z"));
  for (const char* bad : {"2024-05-01", "2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z", "2024-05-01T10:30:00",
                          "2024-05-01T10:30:00.Z", "2024-05-01T10:30:00Zx", "2024-05-01T24:00:00Z"}) {
    // Refused are a missing time or offset, a month, day or hour out of range, a point without
    // digits and trailing text.
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(Time, TheInstantAndTheStoreReadingAgree) {
  // One reader: the instant is the date-time's second and fraction, whatever the form.
  for (const char* text : {"2024-05-01T10:30:00Z", "2024-05-01t10:30:00.000000001z", "2024-05-01 12:30:00.5+02:00",
                           "1700-01-01T00:00:00Z", "2200-12-31T23:59:59.999999999Z"}) {
    auto instant = parse_rfc3339(text);
    auto date_time = parse_date_time(text);
    ASSERT_TRUE(instant && date_time) << text;
    // The fraction is added to the whole second even before 1970, so nanos counts forward from a
    // negative unix_seconds.
    EXPECT_EQ(*instant, system_clock::time_point(seconds(date_time->unix_seconds)) + nanoseconds(date_time->nanos))
        << text;
  }
  // A leap second is a date-time of the store but no instant.
  EXPECT_TRUE(parse_date_time("2016-12-31T23:59:60Z"));
  EXPECT_FALSE(parse_rfc3339("2016-12-31T23:59:60Z"));
  // So is a date beyond the clock's nanosecond range.
  for (const char* far : {"0001-01-01T00:00:00Z", "1600-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_TRUE(parse_date_time(far)) << far;
    // 64 bits of nanoseconds around 1970 reach from about 1677 to 2262, so the years 1700 and 2200
    // above still fit.
    EXPECT_FALSE(parse_rfc3339(far)) << far;
  }
}

TEST(Time, NamedFormatters) {
  // The extra 400 nanoseconds tell the formatters apart: one cuts them off at .123, the other
  // writes all nine digits, .123000400, and no fraction for a whole second.
  const auto t = system_clock::time_point(seconds(1714559400)) + milliseconds(123) + nanoseconds(400);
  EXPECT_EQ(rfc3339_utc_millis(t), "2024-05-01T10:30:00.123Z");
  EXPECT_EQ(rfc3339_utc_offset(t), "2024-05-01T10:30:00.123000400+00:00");
  EXPECT_EQ(rfc3339_utc_offset(from_unix_seconds(1714559400)), "2024-05-01T10:30:00+00:00");
  EXPECT_EQ(rfc3339_utc_offset_seconds(1714559400), "2024-05-01T10:30:00+00:00");
  EXPECT_EQ(rfc3339_utc_offset_seconds(-1), "1969-12-31T23:59:59+00:00");
}

}  // namespace
}  // namespace vorn
