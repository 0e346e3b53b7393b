/*
 * Runs the whole start of a meeting as a coroutine against a scripted service, a clock the tests
 * move and headless windows. `start` launches the task and returns its future; the test then pumps
 * until the prompt opens, delivers an answer or advances the clock, and pumps again until the task
 * ends. What the task did shows in the counters that its callbacks raise and in the requests the
 * service recorded. Settings such as the back end must be in place before `start`, since the task
 * may read them from then on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "src/core/text.h"
#include "src/core/time.h"
#include "src/meeting_notifications/meeting_start.h"
#include "tests/unit/tray_meeting/meetings_fixture.h"

namespace vorn::meeting_notifications {
namespace {

using namespace std::chrono_literals;
using fakes::FakeResponse;
using fakes::RecordedRequest;
using testing::MeetingsFixture;

class MeetingStart : public MeetingsFixture {
 protected:
  void SetUp() override {
    MeetingsFixture::SetUp();
    clock_->set_now(*parse_rfc3339("2024-05-01T10:00:00Z"));
    decision_ = std::make_shared<MeetingPromptDecision>();
    // A start two minutes before the fixed clock makes this the current meeting unless a test
    // lists another.
    list(R"({"start_at":"2024-05-01T09:58:00Z","title":"Weekly sync"})");
  }
  void list(const std::string& meetings) {
    fake_->on("GET", "/meetings", FakeResponse::json(200, R"({"meetings":[)" + meetings + "]}"));
  }
  // The callbacks capture the fixture and read its members when called, so a task has to end
  // before its test does.
  std::shared_ptr<const MeetingStartDeps> deps() {
    return std::make_shared<const MeetingStartDeps>(MeetingStartDeps{
        .service = services_->cloud,
        .decision = SharedRef<MeetingPromptDecision>(decision_),
        .current_backend = [this] { return backend_; },
        .local_models_ready = [this] { return models_ready_; },
        .recording_active = [this] { return recording_.load(); },
        .show_model_prompt = [this] { ++model_prompts_; },
        .open_automatic_recorder = [this] { ++recorders_; },
    });
  }
  std::future<void> start(bool record_by_default) {
    return boost::asio::co_spawn(runtime_->executor(), prompt_meeting_start(*app_, deps(), record_by_default),
                                 boost::asio::use_future);
  }
  bool finish(std::future<void>& task) {
    // A wait of zero only asks whether the future is ready; a longer one would hold up the pumping
    // that the task needs in order to finish.
    return pump_until([&] { return task.wait_for(0s) == std::future_status::ready; });
  }
  bool prompt_open() { return app_->get_window("meeting-prompt") != nullptr; }

  std::shared_ptr<MeetingPromptDecision> decision_;
  std::string backend_ = "morva";
  bool models_ready_ = true;
  // Atomic, because the task's callbacks may touch these on a different thread from the test's.
  std::atomic<bool> recording_{false};
  std::atomic<int> model_prompts_{0}, recorders_{0};
};

TEST_F(MeetingStart, AsksTwiceThenPromptsWithTheTitleAndRecordsOnYes) {
  auto task = start(false);
  ASSERT_TRUE(pump_until([&] { return prompt_open(); }));
  EXPECT_EQ(headless_window("meeting-prompt")->route(), "/meeting-prompt?seconds=10&subtitle=Weekly+sync");
  auto asked = requests_to("/meetings");
  ASSERT_EQ(asked.size(), 2u);
  // The query spans two hours either side of the clock's 10:00. The plus of the offset must be
  // sent as %2B, as a bare + in a query reads as a space.
  EXPECT_EQ(asked[0].query, "startDate=2024-05-01T08%3A00%3A00%2B00%3A00&endDate=2024-05-01T12%3A00%3A00%2B00%3A00");
  decision_->deliver(true);
  ASSERT_TRUE(finish(task));
  // The task can be done while the closing of its window is still queued, so the queue is run
  // before looking.
  platform_->drain();
  EXPECT_FALSE(prompt_open());
  EXPECT_EQ(recorders_, 1);
  decision_->deliver(true);  // nobody waits: dropped
}

struct DecisionCase {
  bool by_default;
  std::optional<bool> answer;  // none: the 10 s pass
  bool recording;
  int recorders;
};

class Decisions : public MeetingStart, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(Decisions, TheAnswerOrTheDefaultDecides) {
  const DecisionCase& c = GetParam();
  // Set before the task starts. In the last row a recording is already running, and even a yes
  // must then open no second recorder.
  recording_ = c.recording;
  backend_ = "local";
  auto task = start(c.by_default);
  ASSERT_TRUE(pump_until([&] { return prompt_open(); }));
  // The service lists "Weekly sync" here too, but the local back end never asks for it, so the
  // route has no subtitle.
  EXPECT_EQ(headless_window("meeting-prompt")->route(), "/meeting-prompt?seconds=10");
  if (c.answer) {
    decision_->deliver(*c.answer);
  } else {
    // The prompt's timer has to be sleeping on the clock before time moves; an advance made
    // earlier would not count towards its 10 s.
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    const std::size_t waiting = clock_->sleepers();
    clock_->advance(9999ms);
    // The prompt's 10 s still wait on the clock; the pump lets an early end run to its finish.
    EXPECT_TRUE(testing_tools::running_at_next_wait(task, [&] {
      platform_->drain();
      return clock_->sleepers() >= waiting;
    })) << "the prompt ended before its 10 s";
    // 9999 ms and this one make exactly 10,000, the moment the default takes over.
    clock_->advance(1ms);
  }
  ASSERT_TRUE(finish(task));
  platform_->drain();
  EXPECT_FALSE(prompt_open());
  EXPECT_EQ(recorders_, c.recorders);
  EXPECT_TRUE(fake_->requests().empty()) << "the local back end asks the service nothing";
}

// Without an answer the default decides: true opens a recorder, false does not. An answer
// overrides the default in both directions.
INSTANTIATE_TEST_SUITE_P(Table, Decisions,
                         ::testing::Values(DecisionCase{true, std::nullopt, false, 1},
                                           DecisionCase{false, std::nullopt, false, 0},
                                           DecisionCase{true, false, false, 0}, DecisionCase{false, true, false, 1},
                                           DecisionCase{true, true, true, 0}));

TEST_F(MeetingStart, AMeetingTheAssistantJoinsNeedsNoPrompt) {
  list(R"({"start_at":"2024-05-01T09:58:00Z","title":"Weekly sync","auto_join_scheduled":true})");
  // Recording by default is on, to show that the joining assistant takes precedence over it. The
  // single request shows that the title is no longer asked for.
  auto task = start(true);
  ASSERT_TRUE(finish(task));
  platform_->drain();
  EXPECT_FALSE(prompt_open());
  EXPECT_EQ(recorders_, 0);
  EXPECT_EQ(requests_to("/meetings").size(), 1u);
}

// The model prompt takes the place of the meeting prompt, so even a default of recording opens no
// recorder.
TEST_F(MeetingStart, MissingLocalModelsOnlyAskForThem) {
  backend_ = "local";
  models_ready_ = false;
  auto task = start(true);
  ASSERT_TRUE(finish(task));
  platform_->drain();
  EXPECT_EQ(model_prompts_, 1);
  EXPECT_FALSE(prompt_open());
  EXPECT_EQ(recorders_, 0);
}

// A failed list does not hold the prompt back: it opens without a subtitle, and the refusal does
// not clear the stored session token.
TEST_F(MeetingStart, ARefusedTokenMeansNoSubtitle) {
  fake_->on("GET", "/meetings", FakeResponse::json(401, R"({"error":"unauthorized"})"));
  auto task = start(false);
  ASSERT_TRUE(pump_until([&] { return prompt_open(); }));
  EXPECT_EQ(headless_window("meeting-prompt")->route(), "/meeting-prompt?seconds=10");
  EXPECT_EQ(service_->load_session_token(), "tok-1") << "the token stays";
  decision_->deliver(false);
  ASSERT_TRUE(finish(task));
}

TEST_F(MeetingStart, TwoPromptsAtOnceEndBothWaitsWithTheirDefaults) {
  backend_ = "other";
  auto first = start(true);
  ASSERT_TRUE(pump_until([&] { return prompt_open(); }));
  // The second prompt ends the first one's wait, and neither is answered nor has the clock moved.
  // Both tasks fall back to their own default, so one recorder opens: true for the first, false
  // for the second.
  auto second = start(false);
  ASSERT_TRUE(finish(first));
  ASSERT_TRUE(finish(second));
  platform_->drain();
  EXPECT_FALSE(prompt_open());
  EXPECT_EQ(recorders_, 1);  // the first task's default
}

}  // namespace
}  // namespace vorn::meeting_notifications
