/*
 * Checks the texts shown for a meeting: a label made of the shortened title and the time left to
 * the start, and a range of clock times. Table rows run as tests of their own, and the label cases
 * are measured against one fixed instant, so no real clock takes part. Range cases pair an instant
 * with a UTC offset, taken either from the text itself or from a time zone's rules. One test goes
 * beyond the years a nanosecond clock can hold.
 */
#include "src/tray_meeting/labels.h"

#include <gtest/gtest.h>

#include <date/tz.h>

#include "src/core/text.h"
#include "src/core/time.h"

namespace vorn::tray_meeting {
namespace {

using namespace std::chrono_literals;
using Time = WideTime;

const Time kNow = *parse_rfc3339_wide("2024-05-01T09:00:00Z");

struct RelativeCase {
  // Distance of the start from kNow; a negative value is a meeting that has already begun.
  std::chrono::nanoseconds ahead;
  const char* relative;
};

class Relative : public ::testing::TestWithParam<RelativeCase> {};

TEST_P(Relative, FollowsTheTimeToTheStart) {
  EXPECT_EQ(featured_meeting_label("Standup", kNow + GetParam().ahead, kNow),
            std::string("Standup ") + GetParam().relative);
}

// Time left is rounded down, never up: 59.9 s is still "<1min" and 330 s, five and a half minutes,
// prints 5. Hours do not roll over into days, so 90061 s (25 h 1 min 1 s) gives "25h1min", and
// zero minutes are dropped, as in "1h". One nanosecond ahead already counts as not started.
INSTANTIATE_TEST_SUITE_P(Table, Relative,
                         ::testing::Values(RelativeCase{-5min, "now"}, RelativeCase{0s, "now"},
                                           RelativeCase{500ms, "in <1min"}, RelativeCase{59900ms, "in <1min"},
                                           RelativeCase{60s, "in 1min"}, RelativeCase{330s, "in 5min"},
                                           RelativeCase{3599s, "in 59min"}, RelativeCase{3600s, "in 1h"},
                                           RelativeCase{5400s, "in 1h30min"}, RelativeCase{90061s, "in 25h1min"},
                                           RelativeCase{1ns, "in <1min"}));

struct TitleCase {
  std::optional<std::string> title;
  std::string part;
};

class TitlePart : public ::testing::TestWithParam<TitleCase> {};

TEST_P(TitlePart, IsCutInScalarValues) {
  // The start equals now, so the suffix is fixed and only the title part varies.
  EXPECT_EQ(featured_meeting_label(GetParam().title, kNow, kNow), GetParam().part + " now");
}

// Blank means blank in Unicode too: U+00A0 and U+3000 alone give the fallback, yet " padded  "
// keeps its spaces. The limit is ten scalar values, not bytes: twelve emoji of four UTF-8 bytes
// each are cut after the tenth, never inside one. The fallback text is longer than ten and stays
// whole.
INSTANTIATE_TEST_SUITE_P(
    Table, TitlePart,
    ::testing::Values(TitleCase{std::nullopt, "Untitled meeting"}, TitleCase{"", "Untitled meeting"},
                      TitleCase{"   ", "Untitled meeting"}, TitleCase{"\u00a0\u3000", "Untitled meeting"},
                      TitleCase{"Nine char", "Nine char"}, TitleCase{"Ten chars!", "Ten chars!"},
                      // The tenth character is a space: it is kept before the ellipsis.
                      TitleCase{"Quarterly review 3", "Quarterly \u2026"}, TitleCase{" padded  ", " padded  "},
                      TitleCase{"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
                                "\U0001F600\U0001F600\U0001F600\U0001F600",
                                "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
                                "\U0001F600\U0001F600\u2026"}));

struct RangeCase {
  const char* start;  // local wall-clock time, offset included
  std::optional<const char*> end;
  const char* text;
};

class TimeRange : public ::testing::TestWithParam<RangeCase> {};

LocalTime local(const char* text) {
  // The texts carry the offset; the wall-clock time is what is printed.
  std::string s = text;
  auto utc = parse_rfc3339_wide(s);
  EXPECT_TRUE(utc) << s;
  // The text must end in a numeric offset, not in Z, because sign and digits are read by their
  // place from the end: "-07:00" gives -1, 7 and 0, so -25200 seconds.
  int sign = s[s.size() - 6] == '-' ? -1 : 1;
  int hours = std::stoi(s.substr(s.size() - 5, 2)), minutes = std::stoi(s.substr(s.size() - 2, 2));
  return {*utc, std::chrono::seconds(sign * (hours * 3600 + minutes * 60))};
}

TEST_P(TimeRange, PrintsTheClockTimes) {
  std::optional<LocalTime> end;
  if (GetParam().end) end = local(*GetParam().end);
  EXPECT_EQ(format_meeting_time_range(local(GetParam().start), end), GetParam().text);
}

// AM or PM is printed once when both times share it, even if they lie on different days, and no
// date is shown. Seconds are cut, not rounded: 09:59:59 prints as 9:59.
INSTANTIATE_TEST_SUITE_P(
    Table, TimeRange,
    ::testing::Values(RangeCase{"2024-05-01T09:05:00+02:00", std::nullopt, "9:05 AM"},
                      RangeCase{"2024-05-01T00:00:00+02:00", std::nullopt, "12:00 AM"},
                      RangeCase{"2024-05-01T12:00:00-07:00", std::nullopt, "12:00 PM"},
                      RangeCase{"2024-05-01T09:05:00+02:00", "2024-05-01T10:00:00+02:00", "9:05 \u2013 10:00 AM"},
                      RangeCase{"2024-05-01T11:30:00+02:00", "2024-05-01T12:15:00+02:00", "11:30 AM \u2013 12:15 PM"},
                      RangeCase{"2024-05-01T23:00:00+02:00", "2024-05-02T01:00:00+02:00", "11:00 PM \u2013 1:00 AM"},
                      RangeCase{"2024-05-01T10:00:00+02:00", "2024-05-02T11:00:00+02:00", "10:00 \u2013 11:00 AM"},
                      RangeCase{"2024-05-01T09:59:59+02:00", "2024-05-01T10:30:45+02:00", "9:59 \u2013 10:30 AM"},
                      // Each end in its own offset: across a clock change the wall clock is printed.
                      RangeCase{"2024-10-27T02:30:00+02:00", "2024-10-27T02:15:00+01:00", "2:30 \u2013 2:15 AM"}));

// Times past the clock's own range (it ends at 2262-04-11T23:47:16Z): the zone's offset is
// added without overflow, and a start in year 9999 counts its hours.
TEST(FarDates, ShowTheirWallClockAndRelativeStart) {
  const date::time_zone* kiritimati = date::locate_zone("Pacific/Kiritimati");  // +14:00
  struct Case {
    const char* start;
    std::optional<const char*> end;
    const char* text;
  };
  // Fourteen hours are added to each: 23:59 UTC becomes 13:59 the next day, and 10:15 UTC on the
  // last day of 9999 becomes 0:15 in year 10000.
  for (const Case& c : {Case{"2262-04-11T20:00:00Z", "2262-04-11T21:00:00Z", "10:00 – 11:00 AM"},
                        Case{"2262-04-11T23:59:00Z", std::nullopt, "1:59 PM"},
                        Case{"9999-12-31T09:30:00Z", "9999-12-31T10:15:00Z", "11:30 PM – 12:15 AM"}}) {
    std::optional<LocalTime> end;
    if (c.end) end = in_zone(*parse_rfc3339_wide(*c.end), *kiritimati);
    EXPECT_EQ(format_meeting_time_range(in_zone(*parse_rfc3339_wide(c.start), *kiritimati), end), c.text) << c.start;
  }
  // From kNow this is 2913052 days and one hour, so 2913052 * 24 + 1 hours.
  EXPECT_EQ(featured_meeting_label("Far", *parse_rfc3339_wide("9999-12-31T10:00:00Z"), kNow), "Far in 69913249h");
  EXPECT_EQ(featured_meeting_label("Past", *parse_rfc3339_wide("0001-01-01T00:00:00Z"), kNow), "Past now");
}

TEST(InZone, TakesTheOffsetInForceAtTheInstant) {
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  // Both instants are 08:05 UTC; Berlin is one hour ahead in January and two in July, so one fixed
  // offset for the zone would print the same time twice.
  LocalTime winter = in_zone(*parse_rfc3339_wide("2024-01-15T08:05:00Z"), *berlin);
  LocalTime summer = in_zone(*parse_rfc3339_wide("2024-07-15T08:05:00Z"), *berlin);
  EXPECT_EQ(format_meeting_time_range(winter, summer), "9:05 \u2013 10:05 AM");
}

}  // namespace
}  // namespace vorn::tray_meeting
