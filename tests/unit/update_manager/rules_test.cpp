/*
 * Checks three rules on fixed inputs: whether an automatic update check is due, whether a version
 * is newer than the skipped one, and how a clock reading becomes Unix seconds. The state helpers
 * start from the defaults and change one field, so each gate row tests one condition alone. The
 * current time is passed in, so no result depends on the machine's clock.
 */
#include "src/update_manager/rules.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorn::update_manager {
namespace {

constexpr int64_t kNow = 1'700'000'000;

struct GateCase {
  const char* name;
  UpdateState state;
  bool due;
};

UpdateState with_last(int64_t last) {
  UpdateState s;
  s.last_check_unix = last;
  return s;
}
// The end of a snooze still counts as snoozed: with until equal to kNow no check is due, with
// until one second earlier it is.
UpdateState with_snooze(int64_t until) {
  UpdateState s;
  s.snoozed_until_unix = until;
  return s;
}
UpdateState switched_off() {
  UpdateState s;
  s.auto_check_enabled = false;
  return s;
}

TEST(UpdateGate, DecidesWhetherAnAutomaticCheckIsDue) {
  const GateCase cases[] = {
      {"never checked, no snooze", UpdateState{}, true},
      {"checked exactly two hours ago", with_last(kNow - 7200), false},
      {"checked two hours and a second ago", with_last(kNow - 7201), true},
      {"last check an hour in the future (clock set back)", with_last(kNow + 3600), false},
      {"last check so far back that the difference overflows", with_last(std::numeric_limits<int64_t>::min()), false},
      {"snoozed until now", with_snooze(kNow), false},
      {"snooze ended a second ago", with_snooze(kNow - 1), true},
      {"automatic checks switched off", switched_off(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(automatic_check_due(c.state, kNow), c.due) << c.name;
}

// The two hours run from the stored time, so a stamp 3600 s ahead holds checks back until 10801 s
// after kNow.
TEST(UpdateGate, AClockThatGoesBackPassesOnlyAfterTheLastCheckByMoreThanTwoHours) {
  UpdateState state = with_last(kNow + 3600);
  EXPECT_FALSE(automatic_check_due(state, kNow + 3600 + 7200));
  EXPECT_TRUE(automatic_check_due(state, kNow + 3600 + 7201));
}

struct OrderCase {
  std::optional<std::string> skipped;
  const char* version;
  bool newer;
};

TEST(UpdateVersionOrder, ComparesTheNumbersOfTheReleasePart) {
  // Missing or unreadable pieces count as 0 and a suffix after a hyphen is ignored, so 1.2 equals
  // 1.2.0 and 1.5.0-hotfix equals 1.5.0, and equal is not newer. With nothing skipped the answer
  // is false.
  const OrderCase cases[] = {
      {"1.2.3", "1.2.10", true},
      {"1.2", "1.2.0", false},
      {"2.0", "10.0", true},  // numbers, not text order
      {"1.x", "1.0", false},
      {"", "0.0.1", true},
      {"1.0", "1.0.0.1", true},
      {"4294967296", "1", true},  // the skipped piece overflows and counts as 0
      {"+2", "2", false},
      {"1.5.0", "1.5.0-hotfix", false},
      {"1.4.0-beta.2", "1.4.0", false},
      {"1..2", "1.0.3", true},
      {"1.5.0", "1.4.0", false},
      {"1. 5", "1.1", true},  // a blank makes the piece 0
      {std::nullopt, "9.9.9", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer_than_skipped(c.skipped, c.version), c.newer)
        << (c.skipped ? *c.skipped : std::string("(none)")) << " -> " << c.version;
}

TEST(UpdateClock, CountsWholeSecondsAndNeverBefore1970) {
  ManualClock clock(Clock::SystemTime(std::chrono::milliseconds(1'700'000'000'999)));
  EXPECT_EQ(unix_now(clock), 1'700'000'000);
  // A time before 1970 is raised to 0 instead of giving -50.
  clock.set_now(Clock::SystemTime(std::chrono::seconds(-50)));
  EXPECT_EQ(unix_now(clock), 0);
}

}  // namespace
}  // namespace vorn::update_manager
