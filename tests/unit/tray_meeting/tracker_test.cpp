/*
 * Drives the background task that keeps the tray's featured meeting up to date, with a fake
 * service, a fake clock and a headless tray. A sync starts or stops the task by the back end in
 * use and the stored token. Each minute's tick makes one pass, which hands one refresh to the UI
 * queue; the tray changes only when the test drains that queue. Tests therefore move the clock,
 * pump the expected closures and then read the tray, the log or the requests sent. The last test
 * checks the slot that holds the task by itself.
 */
#include "src/tray_meeting/tracker.h"

#include <gtest/gtest.h>

#include <optional>

#include <date/tz.h>

#include "src/core/text.h"
#include "src/core/time.h"
#include "tests/unit/tray_meeting/meetings_fixture.h"

namespace vorn::tray_meeting {
namespace {

using fakes::FakeResponse;
using fakes::RecordedRequest;
using testing::MeetingsFixture;
using namespace std::chrono_literals;

// A morning in Berlin on the day the clocks go forward (local = UTC + 2 from 01:00 UTC).
constexpr const char* kDay = R"({"meetings":[
  {"id":1,"title":"Standup","start_at":"2024-03-31T09:00:00+02:00","status":"confirmed"},
  {"id":2,"title":"Design review with the team","start_at":"2024-03-31T08:00:00Z"},
  {"id":3,"title":"Retro","start_at":"2024-03-31T12:00:00Z"},
  {"id":4,"title":"Dropped","start_at":"2024-03-31T08:30:00Z","status":"cancelled"}]})";

class Tracker : public MeetingsFixture {
 protected:
  void SetUp() override {
    MeetingsFixture::SetUp();
    // 05:00 UTC is 07:00 in Berlin, two hours before the first meeting.
    clock_->set_now(*parse_rfc3339("2024-03-31T05:00:00Z"));
    // The back end is read through a function, so a test that changes backend_ is noticed at the
    // next sync.
    TrayMeetingParts parts{[this] { return backend_; }, *zone_, services_->cloud, services_->featured, services_->tray};
    manager_ = make_shared_ref<TrayMeetingManager>(std::move(parts));
    fake_->on("GET", "/meetings", FakeResponse::json(200, kDay));
    fake_->on("GET", "/meeting-notes/1", FakeResponse::json(200, R"({"end_at":"2024-03-31T07:15:00Z"})"));
    // 11:00 at +02:00 is 09:00 UTC, an hour after this meeting's start.
    fake_->on("GET", "/meeting-notes/2", FakeResponse::json(200, R"({"end_at":"2024-03-31T11:00:00+02:00"})"));
    fake_->on("GET", "/meeting-notes/3", FakeResponse::json(200, R"({"end_at":null})"));
  }
  void TearDown() override {
    // The task is stopped before the base class takes down the runtime and the fake service it
    // uses. The manager is missing if SetUp ended early.
    if (manager_) (*manager_)->slot().stop();
    MeetingsFixture::TearDown();
  }

  // Moves time on and waits for the passes whose ticks fell due (one refresh each).
  void pass_to(const char* utc) {
    auto target = *parse_rfc3339(utc);
    auto step = std::chrono::duration_cast<std::chrono::seconds>(target - clock_->now());
    ASSERT_EQ(step.count() % 60, 0) << "ticks fall on whole minutes from the start";
    // The task must be asleep before the clock moves, or its next tick would be set from the later
    // time.
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    clock_->advance(step);
    // A running total, matching the count pump_closures keeps: from 05:00 to 06:59 are 119 ticks,
    // which with the first pass makes 120.
    passes_ += static_cast<size_t>(step.count() / 60);
    ASSERT_TRUE(pump_closures(passes_)) << "passes up to " << utc;
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
  }
  void start() {
    sync_featured_meeting_tracker(*runtime_, *manager_);
    // The first pass runs at once, without the clock moving.
    passes_ = 1;
    ASSERT_TRUE(pump_closures(passes_));
  }

  std::string title() { return platform_->tray_record().title; }
  std::string time_item() {
    for (auto& item : platform_->tray_record().items)
      if (item.id == tray::kFeaturedTime) return item.text;
    return "(none)";
  }

  std::string backend_ = "morva";
  // Empty until SetUp has built the services the manager needs.
  std::optional<SharedRef<TrayMeetingManager>> manager_;
  size_t passes_ = 0;
};

struct Moment {
  const char* utc;
  const char* title;      // the tray's label
  const char* time_item;  // the disabled time range, "(none)" without a featured meeting
};

TEST_F(Tracker, FollowsASimulatedDay) {
  start();
  // The meeting under way is shown until its end, then the next one: at 07:15 Standup is over and
  // the review is 45 minutes off. Retro has no end, so from its start at 12:00 it is neither
  // current nor next and the tray goes blank.
  const Moment day[] = {
      {"2024-03-31T05:00:00Z", "Standup in 2h", "9:00 \u2013 9:15 AM"},
      {"2024-03-31T06:59:00Z", "Standup in 1min", "9:00 \u2013 9:15 AM"},
      {"2024-03-31T07:00:00Z", "Standup now", "9:00 \u2013 9:15 AM"},
      {"2024-03-31T07:15:00Z", "Design rev\u2026 in 45min", "10:00 \u2013 11:00 AM"},
      {"2024-03-31T08:30:00Z", "Design rev\u2026 now", "10:00 \u2013 11:00 AM"},
      {"2024-03-31T09:00:00Z", "Retro in 3h", "2:00 PM"},
      {"2024-03-31T12:00:00Z", "", "(none)"},
  };
  bool first = true;
  for (const Moment& m : day) {
    // The first row is the state start() left, so no time passes for it.
    if (!first) pass_to(m.utc);
    first = false;
    EXPECT_EQ(title(), m.title) << m.utc;
    EXPECT_EQ(time_item(), m.time_item) << m.utc;
  }
  // The day asked for is the local day, across the clock change.
  auto lists = requests_to("/meetings");
  ASSERT_FALSE(lists.empty());
  // Local midnight is still at offset +1 and the day's end at +2, hence 23:00Z and 21:59:59.999Z.
  EXPECT_EQ(lists[0].query, "startDate=2024-03-30T23%3A00%3A00.000Z&endDate=2024-03-31T21%3A59%3A59.999Z");
  EXPECT_EQ(lists[0].header("Authorization"), "Bearer tok-1");
  // Every fifth tick: ticks 0 to 420 (07:00 after 05:00) hold 85 fetches.
  EXPECT_EQ(lists.size(), 420u / 5 + 1);
  // A note without an end is cached for good; started meetings are asked once.
  EXPECT_EQ(requests_to("/meeting-notes/3").size(), 1u);
  EXPECT_EQ(requests_to("/meeting-notes/1").size(), 1u);
}

TEST_F(Tracker, AFailedListKeepsTheOldListAndIsTriedFiveTicksLater) {
  start();
  // Replaces the reply set in SetUp; the first fetch has already succeeded.
  fake_->on("GET", "/meetings", FakeResponse::json(500, "{}"));
  pass_to("2024-03-31T05:05:00Z");
  EXPECT_EQ(title(), "Standup in 1h55min");
  pass_to("2024-03-31T05:09:00Z");
  // Fetches fell at ticks 0 and 5 only. The failure does not bring the next one forward: it is due
  // at tick 10, which is 05:10.
  EXPECT_EQ(requests_to("/meetings").size(), 2u);
  auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "tray-meeting: list fetch failed: /meetings returned 500"), 1);
}

TEST_F(Tracker, AFailedNoteLookUpIsNotCachedAndShowsTheStartOnly) {
  fake_->on("GET", "/meeting-notes/1", FakeResponse::json(502, "{}"));
  start();
  EXPECT_EQ(time_item(), "9:00 AM");
  pass_to("2024-03-31T05:01:00Z");
  // Asked again on the very next pass. A note that answers without an end is cached instead, so a
  // failure must not be stored as "no end".
  EXPECT_EQ(requests_to("/meeting-notes/1").size(), 2u);
  auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "tray-meeting: end_at fetch failed (start-only display): /meeting-notes/1 returned 502"),
            2);
}

TEST_F(Tracker, ARejectedNoteClearsTheTokenAndEndsTheTask) {
  start();
  // Meeting 1's end is cached by now; meeting 2 is asked for once meeting 1 has started.
  fake_->on("GET", "/meeting-notes/2", FakeResponse::json(401, "{}"));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // Goes straight to 07:15 rather than through pass_to, which expects every pass to refresh and
  // the task to sleep again; here the task ends on the way.
  clock_->advance(2h + 15min);
  ASSERT_TRUE(pump_until([&] { return !(*manager_)->slot().occupied(); }));
  ASSERT_TRUE(pump_until([&] { return title().empty(); }));
  EXPECT_EQ(service_->load_session_token(), std::nullopt);
  EXPECT_FALSE(services_->featured->get());
  auto lines = log_lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "tray-meeting: session invalid; clearing token and stopping orchestrator"),
      lines.end());
  // Ten more minutes would cover two list fetches, so an unchanged count shows that the task has
  // really ended.
  size_t asked = fake_->requests().size();
  clock_->advance(10min);
  platform_->drain();
  EXPECT_EQ(fake_->requests().size(), asked);
}

TEST_F(Tracker, ASyncWithTheLocalBackEndStopsTheTaskAndEmptiesTheTray) {
  start();
  EXPECT_EQ(title(), "Standup in 2h");
  backend_ = "local";
  sync_featured_meeting_tracker(*runtime_, *manager_);
  // The tray is emptied through the UI queue, so it has to be pumped before the result can be
  // seen.
  ASSERT_TRUE(pump_until([&] { return title().empty() && time_item() == "(none)"; }));
  EXPECT_FALSE((*manager_)->slot().occupied());
  size_t asked = fake_->requests().size();
  clock_->advance(10min);
  platform_->drain();
  EXPECT_EQ(fake_->requests().size(), asked);
}

TEST_F(Tracker, WithoutATokenNothingRunsAndNothingIsAsked) {
  // The fixture stored a token in its SetUp. start() is not used below because it waits for a
  // first pass, which must not come.
  ASSERT_TRUE(service_->clear_session_token());
  sync_featured_meeting_tracker(*runtime_, *manager_);
  EXPECT_FALSE((*manager_)->slot().occupied());
  platform_->drain();
  EXPECT_TRUE(fake_->requests().empty());
}

TEST(TaskSlot, ATaskEndingItselfNeverDropsANewerOne) {
  Runtime runtime(Runtime::Options{1, 1});
  TaskSlot slot;
  // The slot hands each new task its number, counted from 1. The body returns at once, yet the
  // slot stays occupied until release or stop is called.
  auto idle = [&runtime](uint64_t) {
    return TaskHandle::spawn(
        runtime.executor(), []() -> boost::asio::awaitable<void> { co_return; }(), "t");
  };
  slot.restart(idle);  // task 1
  slot.restart(idle);  // task 2 replaces it
  slot.release(1);     // task 1 ends late: task 2 stays tracked
  EXPECT_TRUE(slot.occupied());
  // The number now matches the tracked task, so the slot is emptied.
  slot.release(2);
  EXPECT_FALSE(slot.occupied());
  EXPECT_TRUE(slot.start_if_empty(idle));
  // An occupied slot refuses a second task and says so, where restart would replace the first.
  EXPECT_FALSE(slot.start_if_empty(idle));
  slot.stop();
  EXPECT_FALSE(slot.occupied());
}

}  // namespace
}  // namespace vorn::tray_meeting
