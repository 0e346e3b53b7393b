// The detector's transitions, one cycle a second on the monitor clock.
#include <gtest/gtest.h>

#include "src/mic_monitor/detector.h"

namespace vorn::mic_monitor {
namespace {

using State = MicActivityDetector::State;
using Action = DetectorAction;

// One row of a scenario: `current` and `recording` are fed to the detector, `state` and `action`
// are what it must show right after that same step.
struct Cycle {
  ProcessIdSet current;
  bool recording;
  State state;  // after the cycle
  Action action;
};

struct Scenario {
  // Becomes the test's name suffix, so it must be unique in the suite and hold only letters,
  // digits and underscores.
  std::string name;
  std::vector<Cycle> cycles;
};

// Shorthands for a cycle's expectation.
Cycle idle(ProcessIdSet current, bool recording = false) {
  return {std::move(current), recording, State::kIdle, Action::kNone};
}
Cycle pending(ProcessIdSet current, bool recording = false) {
  return {std::move(current), recording, State::kPending, Action::kNone};
}
// Takes no recording flag because a start is expected only with no recording open.
Cycle start(ProcessIdSet current) { return {std::move(current), false, State::kActive, Action::kStart}; }
Cycle active(ProcessIdSet current, bool recording = false) {
  return {std::move(current), recording, State::kActive, Action::kNone};
}
Cycle ending(ProcessIdSet current, bool recording = false) {
  return {std::move(current), recording, State::kEnding, Action::kNone};
}
// The stop and the return to idle fall in the same cycle, so the next cycle with a user is already
// pending again.
Cycle stop(ProcessIdSet current, bool recording = false) {
  return {std::move(current), recording, State::kIdle, Action::kStop};
}

std::vector<Cycle> repeat(int n, const Cycle& cycle) { return std::vector<Cycle>(n, cycle); }

// Flattens the parts in order; a single cycle has to be wrapped in braces to count as a part.
std::vector<Cycle> join(std::initializer_list<std::vector<Cycle>> parts) {
  std::vector<Cycle> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Microphone in use by process 7 for the four cycles that start it.
std::vector<Cycle> started_by_7() { return join({repeat(3, pending({7})), {start({7})}}); }

class DetectorScenarioTest : public testing::TestWithParam<Scenario> {};

TEST_P(DetectorScenarioTest, FollowsTheCycles) {
  MicActivityDetector detector;
  uint64_t now = 0;
  int index = 0;
  for (const auto& cycle : GetParam().cycles) {
    // The step comes before the clock moves, so cycle i runs at i * 1000 ms. A use first seen in
    // cycle 0 therefore starts in cycle 3, at 3000 ms.
    auto action = detector.step(now, cycle.current, cycle.recording);
    EXPECT_EQ(action, cycle.action) << "cycle " << index;
    EXPECT_EQ(detector.state(), cycle.state) << "cycle " << index;
    now += 1000;
    ++index;
  }
}

// Silence is timed the same way: after a start in cycle 3, the first ending cycle is 4 (4000 ms),
// the eighth is 11, and the stop comes in cycle 12, 8 s after the first. A process of the
// remembered set that returns earlier makes it active again, and the next silence counts from
// zero.
INSTANTIATE_TEST_SUITE_P(
    Cycles, DetectorScenarioTest,
    testing::Values(
        Scenario{"quiet_stays_idle", repeat(5, idle({}))},
        Scenario{"two_cycles_of_use_then_silence", {pending({7}), pending({7}), idle({})}},
        Scenario{"four_cycles_start_exactly_once", join({started_by_7(), repeat(10, active({7}))})},
        Scenario{"no_start_while_recording", repeat(6, idle({7}, true))},
        Scenario{"recording_closes_then_use_goes_on",
                 join({repeat(3, idle({7}, true)), repeat(3, pending({7})), {start({7})}})},
        // The wait is judged before the recording: a recording opened during it
        // only cancels the start once the 3 s are up.
        Scenario{"recording_opens_while_pending",
                 {pending({7}), pending({7}, true), pending({7}, true), idle({7}, true)}},
        Scenario{"new_program_does_not_keep_it_active",
                 join({started_by_7(), repeat(8, ending({9})), {stop({9})}, {pending({9})}})},
        Scenario{"stop_after_eight_silent_cycles", join({started_by_7(), repeat(8, ending({})), {stop({})}})},
        Scenario{"pause_of_five_cycles_then_fresh_count",
                 join({started_by_7(), repeat(5, ending({})), {active({7})}, repeat(8, ending({})), {stop({})}})},
        Scenario{"overlap_with_one_of_the_remembered",
                 join({repeat(3, pending({7, 8})), {start({7, 8})}, {active({8, 11})}, {active({8})}})},
        Scenario{"active_and_ending_ignore_the_recording",
                 join({started_by_7(), {active({7}, true)}, repeat(8, ending({}, true)), {stop({}, true)}})}),
    [](const auto& info) { return info.param.name; });

TEST(DetectorTest, ElapsedIsZeroWhenTheClockIsBehind) {
  MicActivityDetector detector;
  detector.step(10'000, {7}, false);
  EXPECT_EQ(detector.since(), 10'000u);
  // Unsigned 5000 - 10000 would wrap to a huge wait and fire the start at once; counted as zero,
  // it leaves the detector pending.
  EXPECT_EQ(detector.step(5'000, {7}, false), Action::kNone);
  EXPECT_EQ(detector.state(), State::kPending);
  // Exactly 3000 ms after the first sighting, so the limit itself is enough.
  EXPECT_EQ(detector.step(13'000, {7}, false), Action::kStart);
}

TEST(DetectorTest, RemembersTheSetSeenWhenTheStartFired) {
  MicActivityDetector detector;
  for (uint64_t now : {0, 1000, 2000}) detector.step(now, {7}, false);
  // The fourth step fires the start, and the set kept is this one, not the {7} seen while pending.
  detector.step(3000, {7, 8}, false);
  EXPECT_EQ(detector.remembered(), (ProcessIdSet{7, 8}));
  // Process 8 overlaps the remembered set, so the detector stays active while 9 is not taken in.
  detector.step(4000, {8, 9}, false);
  EXPECT_EQ(detector.remembered(), (ProcessIdSet{7, 8})) << "not updated while active";
  detector.reset();
  EXPECT_EQ(detector.state(), State::kIdle);
  EXPECT_TRUE(detector.remembered().empty());
}

}  // namespace
}  // namespace vorn::mic_monitor
