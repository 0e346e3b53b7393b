/*
 * Checks the steps that turn the service's meeting reply into the one meeting to feature: reading
 * ids, spotting canceled entries, building the list, and picking the meeting under way or the next
 * one. The pick joins two sources, the list with its starts and a cache of end times keyed by
 * meeting id, and answers with a kind and an index into the list. The bounds of the local calendar
 * day are checked as well, across clock changes. Times are compared as instants, whatever offset
 * their text was written in.
 */
#include "src/tray_meeting/meeting_list.h"

#include <gtest/gtest.h>

#include <date/tz.h>

#include "src/core/text.h"
#include "src/core/time.h"

namespace vorn::tray_meeting {
namespace {

using namespace std::chrono_literals;

// A text that does not parse fails the test, but a default instant is returned so that the test
// goes on without reading an empty result.
Instant at(const char* text) {
  auto t = parse_rfc3339_wide(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(Instant());
}

json::Value parse(const char* text) {
  auto value = json::parse_strict(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(json::Value());
}

struct IdCase {
  // JSON source text, so an entry with inner quotes is a JSON string and one without is a number
  // or another literal.
  const char* json;
  std::optional<int64_t> id;
};

class JsonI64 : public ::testing::TestWithParam<IdCase> {};

TEST_P(JsonI64, ReadsIntegersAndDecimalTexts) {
  json::Value value = parse(GetParam().json);
  EXPECT_EQ(json_i64(&value), GetParam().id) << GetParam().json;
}

// An id may be an integer or a string holding one, with an optional sign and leading zeros.
// Numbers written with a fraction or exponent are refused even when whole, such as 15.0 and 1e2,
// and so are strings with spaces. 9223372036854775808 is one above the largest int64_t and gives
// none rather than wrapping.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonI64,
    ::testing::Values(IdCase{"42", 42}, IdCase{"-7", -7}, IdCase{"\"42\"", 42}, IdCase{"\"+42\"", 42},
                      IdCase{"\"-0042\"", -42}, IdCase{"9223372036854775807", INT64_MAX},
                      IdCase{"\"-9223372036854775808\"", INT64_MIN}, IdCase{"9223372036854775808", std::nullopt},
                      IdCase{"\"9223372036854775808\"", std::nullopt}, IdCase{"15.0", std::nullopt},
                      IdCase{"4.2", std::nullopt}, IdCase{"1e2", std::nullopt}, IdCase{"\" 42\"", std::nullopt},
                      IdCase{"\"4.2\"", std::nullopt}, IdCase{"\"\"", std::nullopt}, IdCase{"\"+\"", std::nullopt},
                      IdCase{"\"12a\"", std::nullopt}, IdCase{"true", std::nullopt}, IdCase{"null", std::nullopt},
                      IdCase{"[1]", std::nullopt}));

TEST(JsonI64, MissingMemberIsNone) { EXPECT_EQ(json_i64(nullptr), std::nullopt); }

struct StatusCase {
  const char* meeting;
  bool canceled;
};

class Canceled : public ::testing::TestWithParam<StatusCase> {};

TEST_P(Canceled, FoldsCaseAndTrims) { EXPECT_EQ(is_meeting_canceled(parse(GetParam().meeting)), GetParam().canceled); }

INSTANTIATE_TEST_SUITE_P(Table, Canceled,
                         ::testing::Values(StatusCase{R"({"status":"Canceled"})", true},
                                           StatusCase{R"({"status":"  CANCELLED\n"})", true},
                                           StatusCase{R"({"status":"\u00a0cancelled\u3000"})", true},
                                           StatusCase{R"({"status":"cancel"})", false},
                                           StatusCase{R"({"status":"canceled-by-host"})", false},
                                           StatusCase{R"({"status":3})", false}, StatusCase{R"({})", false}));

TEST(ParseMeetingList, KeepsReadableMeetingsInOrder) {
  // Three of the eight entries survive: ids 1, "+2" and 6. The others fall to a canceled status, a
  // space in the id, a fractional id, an unreadable start and an entry that is no object; one bad
  // entry does not spoil the rest.
  json::Value reply = parse(R"({"meetings":[
    {"id":1,"title":"One","start_at":"2024-05-01T09:00:00+02:00","status":"confirmed"},
    {"id":"+2","title":7,"start_at":"2024-05-01T10:00:00Z"},
    {"id":3,"title":"Dropped","start_at":"2024-05-01T11:00:00Z","status":"Cancelled"},
    {"id":" 4","start_at":"2024-05-01T11:00:00Z"},
    {"id":4.2,"start_at":"2024-05-01T11:00:00Z"},
    {"id":5,"start_at":"not a time"},
    {"id":6,"start_at":"2024-05-01T12:00:00Z","title":""},
    "not an object"]})");
  auto list = parse_meeting_list(reply);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, 1);
  EXPECT_EQ(list[0].title, "One");
  // 09:00 at +02:00 is 07:00 UTC.
  EXPECT_EQ(list[0].start_at, at("2024-05-01T07:00:00Z"));
  EXPECT_EQ(list[1].id, 2);
  // A title that is not a string only loses the title, not the meeting. An empty title below stays
  // "" and is kept apart from none.
  EXPECT_EQ(list[1].title, std::nullopt);
  EXPECT_EQ(list[2].id, 6);
  EXPECT_EQ(list[2].title, "");
  // A reply of the wrong shape gives an empty list, not an error.
  EXPECT_TRUE(parse_meeting_list(parse(R"({"meetings":{}})")).empty());
  EXPECT_TRUE(parse_meeting_list(parse(R"([1,2])")).empty());
}

// The service may name any year an RFC 3339 text can write; the clock's own range (1677 to
// 2262) is no limit on what the list keeps.
TEST(ParseMeetingList, KeepsStartsOutsideTheClocksRange) {
  json::Value reply = parse(R"({"meetings":[
    {"id":1,"start_at":"9999-12-31T23:59:59.999999999Z"},
    {"id":2,"start_at":"0000-01-01T00:00:00+14:00"},
    {"id":3,"start_at":"2262-04-11T20:00:00Z"}]})");
  auto list = parse_meeting_list(reply);
  ASSERT_EQ(list.size(), 3u);
  using namespace date;
  // Midnight plus a day less one nanosecond: the full nine digits of the fraction are kept.
  EXPECT_EQ(list[0].start_at, Instant(sys_days(year(9999) / 12 / 31)) + 24h - 1ns);
  // Midnight at +14:00 is fourteen hours earlier in UTC, which falls before year 0.
  EXPECT_EQ(list[1].start_at, Instant(sys_days(year(0) / 1 / 1)) - 14h);
  EXPECT_EQ(list[2].start_at, Instant(sys_days(year(2262) / 4 / 11)) + 20h);
  // A far meeting is the next one for a clock time of today, and ends compare in full.
  auto next =
      pick_current_or_next(list, {}, std::chrono::system_clock::time_point(*parse_rfc3339("2024-05-01T09:00:00Z")));
  // The list is not sorted by time. Starts in 9999 and 2262 both lie ahead and the nearer one
  // wins, at index 2; the meeting of year 0 has begun and has no known end, so it is passed over.
  EXPECT_EQ(next.kind, Pick::Kind::kNext);
  EXPECT_EQ(next.index, 2u);
  // The key is the meeting's id, 3, while the pick reports its index, 2.
  EndTimeCache cache = {{3, at("9999-01-01T00:00:00Z")}};
  auto current = pick_current_or_next(list, cache, at("2262-04-11T23:00:00Z"));
  EXPECT_EQ(current.kind, Pick::Kind::kCurrent);
  EXPECT_EQ(current.index, 2u);
}

// Meetings of a morning; the end-time cache holds what the notes said.
class Picking : public ::testing::Test {
 protected:
  // Ids are one above the indexes. The two pairs of equal starts exist to test how ties are
  // settled.
  std::vector<MeetingSummary> list = {
      {"A", 1, at("2024-05-01T09:00:00Z")},
      {"B", 2, at("2024-05-01T09:00:00Z")},
      {"C", 3, at("2024-05-01T11:00:00Z")},
      {"D", 4, at("2024-05-01T11:00:00Z")},
  };
  // C and D have no entry at first. Each test gets its own fixture object, so its changes to the
  // cache do not reach the others.
  EndTimeCache cache = {{1, at("2024-05-01T10:00:00Z")}, {2, at("2024-05-01T10:00:00Z")}};

  tray_meeting::Pick pick(const char* now) { return pick_current_or_next(list, cache, at(now)); }
};

// A and B both run from 09:00 to 10:00; on a tie the last in list order is current.
TEST_F(Picking, TheLaterOfTwoEqualStartsUnderWayIsCurrent) {
  auto p = pick("2024-05-01T09:30:00Z");
  EXPECT_EQ(p.kind, Pick::Kind::kCurrent);
  EXPECT_EQ(p.index, 1u);
}

// The end is exclusive: at 10:00 sharp A and B are over. Among C and D the tie goes the other way,
// to the first.
TEST_F(Picking, AtItsEndAMeetingIsNoLongerCurrentAndTheFirstOfEqualNextStartsIsPicked) {
  auto p = pick("2024-05-01T10:00:00Z");
  EXPECT_EQ(p.kind, Pick::Kind::kNext);
  EXPECT_EQ(p.index, 2u);
}

TEST_F(Picking, AMeetingWithoutAnEndIsNeverCurrent) {
  // Two ways to have no end: a cached none for B, and no entry at all for A.
  cache[2] = std::nullopt;
  cache.erase(1);
  auto p = pick("2024-05-01T09:30:00Z");
  EXPECT_EQ(p.kind, Pick::Kind::kNext);
  EXPECT_EQ(p.index, 2u);
  // By noon all four have started and none has an end, so there is nothing to show.
  EXPECT_EQ(pick("2024-05-01T12:00:00Z").kind, Pick::Kind::kNone);
}

TEST_F(Picking, AStartEqualToNowHasStartedAndIsNotNext) {
  cache.clear();
  auto p = pick("2024-05-01T11:00:00Z");
  EXPECT_EQ(p.kind, Pick::Kind::kNone);
  // Same instant, but now C has an end: the start is inclusive, so it is current from 11:00 sharp.
  cache[3] = at("2024-05-01T11:30:00Z");
  p = pick("2024-05-01T11:00:00Z");
  EXPECT_EQ(p.kind, Pick::Kind::kCurrent);
  EXPECT_EQ(p.index, 2u);
}

struct DayCase {
  const char* zone;
  const char* now;
  const char* start;  // UTC
  const char* end;    // UTC
};

class DayBounds : public ::testing::TestWithParam<DayCase> {};

TEST_P(DayBounds, FollowTheLocalCalendarDay) {
  const DayCase& c = GetParam();
  auto [start, end] = local_day_bounds(*parse_rfc3339(c.now), *date::locate_zone(c.zone));
  EXPECT_EQ(rfc3339_utc_millis(start), c.start) << c.zone << " " << c.now;
  EXPECT_EQ(rfc3339_utc_millis(end), c.end) << c.zone << " " << c.now;
}

// Each end is the last millisecond of the day, not the next midnight. Berlin's March day starts at
// offset +1 and ends at +2, which takes away an hour; October is the reverse. On 6 April in
// Santiago 23:59:59.999 occurs at 02:59:59.999Z and again at 03:59:59.999Z.
INSTANTIATE_TEST_SUITE_P(
    Table, DayBounds,
    ::testing::Values(
        // An ordinary summer day; then the local day differs from the UTC day.
        DayCase{"Europe/Berlin", "2024-05-01T10:00:00Z", "2024-04-30T22:00:00.000Z", "2024-05-01T21:59:59.999Z"},
        DayCase{"Europe/Berlin", "2024-05-01T22:30:00Z", "2024-05-01T22:00:00.000Z", "2024-05-02T21:59:59.999Z"},
        // The days the clocks change (23 and 25 hours long).
        DayCase{"Europe/Berlin", "2024-03-31T12:00:00Z", "2024-03-30T23:00:00.000Z", "2024-03-31T21:59:59.999Z"},
        DayCase{"Europe/Berlin", "2024-10-27T12:00:00Z", "2024-10-26T22:00:00.000Z", "2024-10-27T22:59:59.999Z"},
        // Chile: local midnight of 8 September 2024 does not exist; the day starts now.
        DayCase{"America/Santiago", "2024-09-08T15:00:00Z", "2024-09-08T15:00:00.000Z", "2024-09-09T02:59:59.999Z"},
        // ... and the last hour of 6 April 2024 happens twice: the later end.
        DayCase{"America/Santiago", "2024-04-06T15:00:00Z", "2024-04-06T03:00:00.000Z", "2024-04-07T03:59:59.999Z"},
        DayCase{"UTC", "2024-05-01T00:00:00Z", "2024-05-01T00:00:00.000Z", "2024-05-01T23:59:59.999Z"}));

}  // namespace
}  // namespace vorn::tray_meeting
