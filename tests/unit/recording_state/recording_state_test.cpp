/*
 * Checks the life of a RecordingState: begin opens a recording that is not yet confirmed,
 * confirm_recording marks it confirmed, and clear returns it to idle. The single-threaded tests
 * walk through these calls in different orders, mainly to show that neither the confirmation nor
 * the meeting id survives into the next begin. The last test runs the same calls from several
 * threads on one shared state.
 */
#include "src/recording_state/recording_state.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::recording_state {
namespace {

TEST(RecordingState, StartsIdle) {
  RecordingState state;
  EXPECT_FALSE(state.is_active());
  EXPECT_EQ(state.active_meeting_id(), std::nullopt);
  EXPECT_EQ(state.active_recording(), std::nullopt);
  EXPECT_FALSE(state.recording_confirmed());
}

TEST(RecordingState, BeginOpensUnconfirmedWithItsMeeting) {
  RecordingState state;
  state.begin(false, 42);
  EXPECT_TRUE(state.is_active());
  EXPECT_EQ(state.active_meeting_id(), 42);
  // The flag is an optional, so false here means an active recording that was not started
  // automatically, while idle gives nullopt.
  EXPECT_EQ(state.active_recording(), false);
  EXPECT_FALSE(state.recording_confirmed());

  state.confirm_recording();
  EXPECT_TRUE(state.recording_confirmed());
  state.clear();
  EXPECT_FALSE(state.is_active());
  EXPECT_EQ(state.active_meeting_id(), std::nullopt);
  EXPECT_FALSE(state.recording_confirmed());
}

TEST(RecordingState, AnAutomaticStartWithoutMeetingIsActive) {
  RecordingState state;
  state.begin(true, std::nullopt);
  EXPECT_TRUE(state.is_active());
  EXPECT_EQ(state.active_recording(), true);
  EXPECT_EQ(state.active_meeting_id(), std::nullopt);
}

TEST(RecordingState, ASecondRecordingAfterAConfirmedOneStartsUnconfirmed) {
  RecordingState state;
  state.begin(false, 7);
  state.confirm_recording();
  state.begin(false, std::nullopt);
  EXPECT_FALSE(state.recording_confirmed());
  // The meeting of the earlier recording does not leak into the next one.
  EXPECT_EQ(state.active_meeting_id(), std::nullopt);
}

TEST(RecordingState, ConfirmingWhileIdleLastsUntilTheNextBegin) {
  RecordingState state;
  state.confirm_recording();
  EXPECT_FALSE(state.is_active());
  EXPECT_TRUE(state.recording_confirmed());
  state.begin(false, std::nullopt);
  EXPECT_FALSE(state.recording_confirmed());
}

// Writers and readers on several threads at once (the thread sanitizer build checks the
// guards); every reader sees a consistent value of each field.
TEST(RecordingState, ManyThreadsAtOnce) {
  RecordingState state;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&state, t] {
      for (int i = 0; i < 2000; ++i) {
        if (i % 2)
          state.begin(t % 2 == 0, int64_t(t));
        else
          state.clear();
        // Another thread may clear or begin at any moment, so the id is read once into a local and
        // may be that of any thread, 0 to 3.
        if (auto id = state.active_meeting_id()) {
          EXPECT_TRUE(*id >= 0 && *id < 4);
        }
        state.confirm_recording();
        (void)state.is_active();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each thread's last change is a begin (i = 1999 is odd), so the state is still active after the
  // joins.
  state.clear();
  EXPECT_FALSE(state.is_active());
}

}  // namespace
}  // namespace vorn::recording_state
