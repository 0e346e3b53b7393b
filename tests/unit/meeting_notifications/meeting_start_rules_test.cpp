/*
 * Pins the pure rules behind a meeting's prompt, with tables of input and expected result. A reply
 * from the meetings list goes through the choice of the current meeting, whose flag and title then
 * decide whether to prompt and with what subtitle. The rest covers the time format of the list's
 * query, the prompt's place on the monitor and the route its page is opened with. Nothing here
 * waits or reads a real clock: the current time is a constant passed in.
 */
#include <gtest/gtest.h>

#include "src/core/text.h"
#include "src/core/time.h"
#include "src/meeting_notifications/meeting_start.h"
#include "src/meeting_notifications/prompts.h"

namespace vorn::meeting_notifications {
namespace {

// Milliseconds since the epoch for 10:00 UTC; the start times in the replies below are to be read
// against it.
const int64_t kNow =
    std::chrono::duration_cast<std::chrono::milliseconds>(parse_rfc3339("2024-05-01T10:00:00Z")->time_since_epoch())
        .count();

// `meetings` is the inside of the array: objects parted by commas, without the brackets. It must
// be valid JSON, as the parse result is dereferenced unchecked.
json::Value reply_with(const std::string& meetings) {
  return *json::parse_strict(R"({"meetings":[)" + meetings + "]}");
}

struct FlagCase {
  const char* flag;  // the member's JSON, or "" for none
  bool joins;
};

class AutoJoin : public ::testing::TestWithParam<FlagCase> {};

TEST_P(AutoJoin, TheFlagOfTheCurrentMeetingDecides) {
  // An empty flag leaves the member out altogether, a different case from a member that is null.
  std::string member = *GetParam().flag ? std::string(R"(,"auto_join_scheduled":)") + GetParam().flag : "";
  // The start lies ten minutes before `kNow`, well inside the window, so the flag alone decides
  // the result.
  auto reply = reply_with(R"({"start_at":"2024-05-01T09:50:00Z")" + member + "}");
  EXPECT_EQ(current_meeting_auto_join(reply, kNow), GetParam().joins) << GetParam().flag;
}

// Whole numbers other than zero count as true, even -1, but 1.0 does not. Text must be exactly "1"
// or "true", in lower case. 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer, and
// counts as false.
INSTANTIATE_TEST_SUITE_P(Table, AutoJoin,
                         ::testing::Values(FlagCase{"true", true}, FlagCase{"1", true}, FlagCase{"-1", true},
                                           FlagCase{R"("1")", true}, FlagCase{R"("true")", true},
                                           FlagCase{"false", false}, FlagCase{"0", false}, FlagCase{"1.0", false},
                                           FlagCase{R"("TRUE")", false}, FlagCase{R"("yes")", false},
                                           FlagCase{"null", false}, FlagCase{"", false},
                                           FlagCase{"18446744073709551615", false}, FlagCase{"[true]", false}));

struct WindowCase {
  const char* start_at;
  bool current;
};

class CurrentWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(CurrentWindow, RunsFromFiveMinutesBeforeToAnHourAfterTheStart) {
  // The title is present in each case, so a missing result can only mean that the meeting is not
  // current.
  auto reply = reply_with(std::string(R"({"title":"T","start_at":")") + GetParam().start_at + R"("})");
  EXPECT_EQ(current_meeting_title(reply, kNow).has_value(), GetParam().current) << GetParam().start_at;
}

// Both ends belong to the window: with now at 10:00, starts from 09:00 to 10:05 are current, and
// one millisecond beyond either end is not. 11:30+02:00 is 09:30 UTC, and a space may stand for
// the T. The same 09:30 without an offset is refused, although it would fit as UTC.
INSTANTIATE_TEST_SUITE_P(
    Table, CurrentWindow,
    ::testing::Values(WindowCase{"2024-05-01T10:05:00Z", true}, WindowCase{"2024-05-01T10:05:00.001Z", false},
                      WindowCase{"2024-05-01T09:00:00Z", true}, WindowCase{"2024-05-01T08:59:59.999Z", false},
                      WindowCase{"2024-05-01 11:30:00+02:00", true}, WindowCase{"2024-05-01T09:30:00", false}));

TEST(CurrentMeeting, TheLatestStartDecidesAndOfEqualStartsTheLastOne) {
  // The 09:40 meeting wins over the 09:10 one and nothing is borrowed from the loser: its missing
  // flag means no joining, and its empty title means no title, not "Early".
  auto later_has_no_flag = reply_with(R"({"start_at":"2024-05-01T09:10:00Z","auto_join_scheduled":true,"title":"Early"},
                                         {"start_at":"2024-05-01T09:40:00Z","title":""})");
  EXPECT_FALSE(current_meeting_auto_join(later_has_no_flag, kNow));
  EXPECT_EQ(current_meeting_title(later_has_no_flag, kNow), std::nullopt);
  // The 12:00 meeting starts latest but lies outside the window, so it does not compete. Of the
  // two at 09:40, the one further down the list wins.
  auto equal_starts = reply_with(R"({"start_at":"2024-05-01T09:40:00Z","title":"First"},
                                    {"start_at":"2024-05-01T09:40:00Z","title":"Second","auto_join_scheduled":"1"},
                                    {"start_at":"2024-05-01T12:00:00Z","title":"Later today"})");
  EXPECT_TRUE(current_meeting_auto_join(equal_starts, kNow));
  EXPECT_EQ(current_meeting_title(equal_starts, kNow), "Second");
  EXPECT_FALSE(current_meeting_auto_join(*json::parse_strict(R"({"error":"unauthorized"})"), kNow));
}

// The fraction has three, six or nine digits, the fewest that lose nothing: 123456700 ns needs all
// nine, trailing zeros included. The offset is written as +00:00, not Z.
TEST(MeetingQueryTime, WritesTheFractionOnlyWhenThereIsOne) {
  using namespace std::chrono;
  auto base = *parse_rfc3339("2024-05-01T08:30:00Z");
  EXPECT_EQ(meeting_query_time(base), "2024-05-01T08:30:00+00:00");
  EXPECT_EQ(meeting_query_time(base + milliseconds(123)), "2024-05-01T08:30:00.123+00:00");
  EXPECT_EQ(meeting_query_time(base + microseconds(123456)), "2024-05-01T08:30:00.123456+00:00");
  EXPECT_EQ(meeting_query_time(base + nanoseconds(123456700)), "2024-05-01T08:30:00.123456700+00:00");
}

struct PlaceCase {
  host::Monitor monitor;
  int32_t x, y;
};

class Placement : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(Placement, TopRightOfThePrimaryMonitor) {
  PhysicalPoint at = prompt_position(GetParam().monitor);
  EXPECT_EQ(at.x, GetParam().x);
  EXPECT_EQ(at.y, GetParam().y);
}

// The prompt is 386 wide with a margin of 16, both multiplied by the scale. At 1.0 that gives x =
// 1920 - 386 - 16 = 1518; at 1.25 it gives 2400 - 483 - 20 = 1897. The monitor's own origin is
// added, so one to the left of and above zero gives -1920 + 1920 - 402 = -402 and -200 + 16 =
// -184.
INSTANTIATE_TEST_SUITE_P(Table, Placement,
                         ::testing::Values(PlaceCase{{{0, 0, 1920, 1080}, 1.0}, 1518, 16},
                                           // 482.5 rounds away from zero to 483.
                                           PlaceCase{{{0, 0, 2400, 1350}, 1.25}, 1897, 20},
                                           PlaceCase{{{0, 0, 2880, 1620}, 1.5}, 2880 - 579 - 24, 24},
                                           PlaceCase{{{-1920, -200, 1920, 1080}, 1.0}, -402, -184},
                                           PlaceCase{{{0, 0, 3840, 2160}, 2.0}, 3840 - 772 - 32, 32}));

struct RouteCase {
  const PromptKind* kind;
  std::optional<std::string> subtitle;
  const char* route;
};

class Routes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routes, CarryTheCountdownModeAndEncodedSubtitle) {
  EXPECT_EQ(prompt_route(*GetParam().kind, GetParam().subtitle), GetParam().route);
}

// An empty subtitle is left out just like a missing one. The encoding is that of HTML forms: a
// space becomes +, the accented letter becomes its two UTF-8 bytes, and ~ is escaped while * - . _
// stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Table, Routes,
    ::testing::Values(RouteCase{&kMeetingPrompt, std::nullopt, "/meeting-prompt?seconds=10"},
                      RouteCase{&kMeetingPrompt, "", "/meeting-prompt?seconds=10"},
                      RouteCase{&kMeetingSwitchPrompt, std::nullopt, "/meeting-prompt?seconds=30&mode=switch"},
                      RouteCase{&kSilencePrompt, "Q&A = #1", "/silence-prompt?seconds=60&subtitle=Q%26A+%3D+%231"},
                      RouteCase{&kMeetingSwitchPrompt, "Caf\u00e9 *-._~",
                                "/meeting-prompt?seconds=30&mode=switch&subtitle=Caf%C3%A9+*-._%7E"}));

}  // namespace
}  // namespace vorn::meeting_notifications
