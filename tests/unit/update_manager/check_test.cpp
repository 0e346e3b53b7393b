// Update checks against a release feed on 127.0.0.1, on the headless host's App.
#include "src/update_manager/check.h"

#include <gtest/gtest.h>

#include "src/update_manager/rules.h"
#include "src/update_manager/update_commands.h"
#include "src/update_manager/updater.h"
#include "tests/support/eventually.h"
#include "tests/unit/update_manager/update_fixture.h"

namespace vorn::update_manager {
namespace {

using Entries = std::vector<std::string>;
constexpr int64_t kStart = 1'700'000'000;  // the manual clock's start

// Settings are stored before start_manager, whose snapshot then shows them. The timeline holds
// events and window openings in one list, which is how the tests check their order.
class UpdateCheckTest : public testing::UpdateFixture {};

// Each row runs one check and compares the timeline, the manager's state and the stored settings.
// An automatic check with nothing to offer stays silent, while one that was asked for opens the
// window to say so. A skip hides an update from automatic checks unless the update is mandatory.
TEST_F(UpdateCheckTest, AnswersFromTheFeedWithEventsBeforeTheWindow) {
  struct Case {
    const char* name;
    std::optional<std::string> skipped;
    std::string offered;  // "" for a feed whose version is the running one
    nlohmann::json mandatory;
    bool force;
    Entries timeline;
    std::optional<std::string> skipped_after;
  };
  const Entries none = {"update://checking", "update://none"};
  const Entries none_shown = {"update://checking", "update://none", "window update"};
  const Entries shown = {"update://checking", "update://available", "window update"};
  // Skips are matched by text but dropped by number. Offering 0.19.0 clears a skip of 0.18.5 and
  // keeps one of 0.20.0. "0.19.0-hotfix" differs from "0.19.0" as text, so it is shown, but its
  // numbers aren't newer, so the skip stays. Mandatory written as the text "true" doesn't count,
  // and that row's skip still hides the update.
  const Case cases[] = {
      {"nothing newer, automatic", std::nullopt, "", nullptr, false, none, std::nullopt},
      {"nothing newer, asked for", std::nullopt, "", nullptr, true, none_shown, std::nullopt},
      {"an update nobody skipped", std::nullopt, "0.19.0", nullptr, false, shown, std::nullopt},
      {"the skipped version, automatic", "0.19.0", "0.19.0", nullptr, false, none, "0.19.0"},
      {"the skipped version, asked for", "0.19.0", "0.19.0", nullptr, true, shown, "0.19.0"},
      {"newer than the skipped one", "0.18.5", "0.19.0", nullptr, false, shown, std::nullopt},
      {"older than the skipped one", "0.20.0", "0.19.0", nullptr, false, shown, "0.20.0"},
      {"same numbers as the skipped one", "0.19.0", "0.19.0-hotfix", nullptr, false, shown, "0.19.0"},
      {"mandatory and skipped", "0.19.0", "0.19.0", true, false, shown, "0.19.0"},
      {"mandatory written as text", "0.19.0", "0.19.0", "true", false, none, "0.19.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One second more than the two hours between automatic checks, so the rows without force are
    // due too.
    set_setting("update.last_check_unix", kStart - 7201);
    // The store lives on from row to row, so a row without a skip has to remove the one left by
    // the row before.
    if (c.skipped)
      set_setting("update.skipped_version", *c.skipped);
    else
      (void)(*app_->stores().load("settings.json"))->remove("update.skipped_version");
    auto manager = start_manager();
    fakes::Release r = release(c.offered.empty() ? "0.18.2" : c.offered);
    r.mandatory = c.mandatory;
    host_->publish(r);
    // Cleared after the setup, so the entries compared below belong to this row's check.
    timeline_.clear();

    run(run_update_check(*app_, services_->updates, c.force));

    EXPECT_EQ(timeline_.entries(), c.timeline);
    UpdateState state = manager->snapshot();
    EXPECT_EQ(state.last_check_unix, kStart);
    EXPECT_EQ(stored("update.last_check_unix"), json::Value(kStart));
    EXPECT_EQ(state.skipped_version, c.skipped_after);
    EXPECT_EQ(stored("update.skipped_version"),
              c.skipped_after ? std::optional<json::Value>(*c.skipped_after) : std::nullopt);
    if (c.offered.empty()) {
      EXPECT_FALSE(state.latest_known);
    } else {
      // Only a JSON boolean makes an update mandatory; null and the text "true" both give false.
      bool mandatory = c.mandatory.is_boolean() && c.mandatory.get<bool>();
      KnownUpdate expected{c.offered, *r.notes, mandatory};
      EXPECT_EQ(state.latest_known, expected);
      if (c.timeline == shown) {
        EXPECT_EQ(json::to_compact(timeline_.payload_of("update://available")),
                  json::to_compact(json::Value{{"mandatory", mandatory}, {"notes", *r.notes}, {"version", c.offered}}));
      }
    }
    // An update window left open would only be brought forward by the next row's check, and that
    // row's "window update" entry would be missing.
    if (auto window = headless_window("update")) (void)window->destroy();
    pump_until([] { return true; });
  }
}

TEST_F(UpdateCheckTest, TheWindowOfAMandatoryUpdateRefusesToClose) {
  auto manager = start_manager();
  fakes::Release r = release("0.19.0");
  r.mandatory = true;
  host_->publish(r);
  run(run_update_check(*app_, services_->updates, true));
  ASSERT_TRUE(headless_window("update"));
  // True means that the request reached the window, not that it closed; whether the window
  // survives is checked after the pump.
  EXPECT_TRUE(platform_->request_close("update"));
  pump_until([] { return true; });
  EXPECT_TRUE(headless_window("update")) << "the close was refused";

  // A second announcement only brings the same window forward.
  run(run_update_check(*app_, services_->updates, true));
  // The last entry is the event and not "window update", so the second check opened no other
  // window.
  EXPECT_EQ(timeline_.entries().back(), "update://available");
  EXPECT_EQ(describe("update")["route"], "/update");
  EXPECT_EQ(describe("update")["width"], 450.0);
  EXPECT_EQ(describe("update")["height"], 600.0);
}

TEST_F(UpdateCheckTest, TheWindowOfAnOptionalUpdateCloses) {
  start_manager();
  host_->publish(release("0.19.0"));
  // No earlier check is stored, and an automatic check then counts as due.
  run(run_update_check(*app_, services_->updates, false));
  ASSERT_TRUE(headless_window("update"));
  EXPECT_TRUE(platform_->request_close("update"));
  EXPECT_TRUE(pump_until([&] { return headless_window("update") == nullptr; }));
}

TEST_F(UpdateCheckTest, FeedWithoutNotesGivesEmptyNotes) {
  auto manager = start_manager();
  fakes::Release r = release("0.19.0");
  // Leaves the notes out of the feed. Both the state and the event then hold an empty string, so a
  // view that reads the notes needs no case for null.
  r.notes.reset();
  host_->publish(r);
  run(run_update_check(*app_, services_->updates, false));
  EXPECT_EQ(manager->snapshot().latest_known->notes, "");
  EXPECT_EQ(timeline_.payload_of("update://available")["notes"], "");
}

// An automatic check that fails ends with "update://error" as an asked-for one does (the
// view that heard "update://checking" goes back to idle); neither opens the window.
TEST_F(UpdateCheckTest, AFailedCheckChangesNothingAndIsReportedAutomaticOrAskedFor) {
  // 9000 seconds is past the two hours, so the automatic check runs. After the failure the time is
  // unchanged, which leaves the next automatic check due as well.
  set_setting("update.last_check_unix", kStart - 9000);
  auto manager = start_manager();
  host_->serve_feed(fakes::FakeResponse::json(503, "{}"));
  const std::string message = "release feed " + host_->feed_url() + " returned 503 Service Unavailable";

  run(run_update_check(*app_, services_->updates, false));
  EXPECT_EQ(timeline_.entries(), (Entries{"update://checking", "update://error"}));
  EXPECT_EQ(timeline_.payload_of("update://error"), (json::Value{{"message", message}}));
  EXPECT_EQ(manager->snapshot().last_check_unix, kStart - 9000);
  timeline_.clear();
  run(run_update_check(*app_, services_->updates, true));
  EXPECT_EQ(timeline_.entries(), (Entries{"update://checking", "update://error"}));
  EXPECT_EQ(timeline_.payload_of("update://error"), (json::Value{{"message", message}}));
  EXPECT_EQ(manager->snapshot().last_check_unix, kStart - 9000);

  // A feed that is not a feed, and no feed at all.
  host_->serve_feed(fakes::FakeResponse::json(200, R"({"version": 5})"));
  timeline_.clear();
  run(run_update_check(*app_, services_->updates, true));
  // The feed parses as JSON but its version is a number; the message names the field that is
  // wrong.
  EXPECT_EQ(timeline_.payload_of("update://error")["message"],
            "invalid release feed: `version` of the feed is not a string");
  // With the server stopped there is no HTTP status. The text depends on the system's network
  // error, so it is only checked for not being empty.
  host_->service().stop();
  timeline_.clear();
  run(run_update_check(*app_, services_->updates, true));
  // An ASSERT, because the payload read below exists only if the error event was sent.
  ASSERT_EQ(timeline_.entries(), (Entries{"update://checking", "update://error"}));
  EXPECT_FALSE(timeline_.payload_of("update://error")["message"].get<std::string>().empty());
}

// Being switched off stops the check before its first event: nothing is sent, requested or stored.
// Force passes over the switch.
TEST_F(UpdateCheckTest, AnAutomaticCheckThatIsNotDueDoesNothingAtAll) {
  set_setting("update.auto_check_enabled", false);
  start_manager();
  host_->publish(release("0.19.0"));
  run(run_update_check(*app_, services_->updates, false));
  EXPECT_TRUE(timeline_.entries().empty());
  EXPECT_TRUE(host_->service().requests().empty());
  EXPECT_FALSE(stored("update.last_check_unix"));
  // Asked for, it runs.
  run(run_update_check(*app_, services_->updates, true));
  EXPECT_EQ(timeline_.entries(), (Entries{"update://checking", "update://available", "window update"}));
}

TEST_F(UpdateCheckTest, ChecksAskedForTogetherRunOneAfterTheOther) {
  start_manager();
  host_->publish(release("0.18.2"));
  auto first = boost::asio::co_spawn(runtime_->executor(), run_update_check(*app_, services_->updates, true),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime_->executor(), run_update_check(*app_, services_->updates, true),
                                      boost::asio::use_future);
  // The futures are polled with a zero wait so that this thread keeps pumping the loop between
  // looks; blocking on one of them would stop the pump.
  ASSERT_TRUE(pump_until([&] {
    return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
           second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  // "window update" appears once because the second check finds the window of the first still
  // open.
  EXPECT_EQ(timeline_.entries(),
            (Entries{"update://checking", "update://none", "window update", "update://checking", "update://none"}));
}

// Sends one space each millisecond, for ever. Chunked framing announces no length, so the client
// can't tell that the body won't end, and white space before a JSON value is allowed, so there is
// nothing to refuse early. Each byte also counts as progress for a stall limit.
fakes::FakeResponse trickling_feed() {
  fakes::FakeResponse trickle;
  trickle.pieces = {" "};
  trickle.repeat_pieces = true;
  trickle.piece_interval = std::chrono::milliseconds(1);
  trickle.framing = fakes::FakeResponse::Framing::kChunked;
  return trickle;
}

// The feed request has a deadline of its own: a feed that keeps sending a byte now and
// then is given up, where the stall limit alone would wait for ever.
TEST_F(UpdateCheckTest, AFeedThatTricklesIsGivenUpAtTheDeadline) {
  host_->serve_feed(trickling_feed());
  auto settings = updater_settings(app_->context().config);
  ASSERT_TRUE(settings) << settings.error();
  // Far longer than the deadline, so the stall limit can't be what ends the request.
  settings->client.stall_timeout = std::chrono::hours(24);
  auto updater = Updater::create(std::move(*settings), *clock_);
  ASSERT_TRUE(updater) << updater.error();
  auto pending = boost::asio::co_spawn(runtime_->executor(), updater->check(), boost::asio::use_future);
  // The request must have reached the server and its wait must be on the clock before time moves;
  // an advance made earlier would not count towards the deadline.
  ASSERT_TRUE(host_->service().wait_for_requests(1));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // Stops one second short, at 119 of 120 seconds, where the request must still be running. The
  // next advance adds the missing second, so the two steps pin the deadline from both sides.
  clock_->advance(kFeedDeadline - std::chrono::seconds(1));
  EXPECT_TRUE(testing_tools::running_at_next_wait(pending, [&] { return clock_->sleepers() >= 1; }))
      << "the feed request ended before its deadline";
  clock_->advance(std::chrono::seconds(1));
  ASSERT_EQ(pending.wait_for(testing_tools::kEventuallyBound), std::future_status::ready)
      << "the feed request did not end";
  auto answer = pending.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "request timed out after 120000 ms");
}

// A check stuck on a trickling feed ends at the deadline, and the check waiting behind it
// gets the lock.
TEST_F(UpdateCheckTest, ACheckOnATricklingFeedEndsAndFreesTheLock) {
  start_manager();
  host_->serve_feed(trickling_feed());
  auto first = boost::asio::co_spawn(runtime_->executor(), run_update_check(*app_, services_->updates, true),
                                     boost::asio::use_future);
  // The first check must hold the trickling answer before the feed is replaced, or it would hear
  // the new release instead.
  ASSERT_TRUE(host_->service().wait_for_requests(1));
  host_->publish(release("0.18.2"));  // what the next check hears
  auto second = boost::asio::co_spawn(runtime_->executor(), run_update_check(*app_, services_->updates, true),
                                      boost::asio::use_future);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // One advance is enough: it ends the first check, and the second then gets its answer from the
  // replaced feed without waiting on the clock.
  clock_->advance(kFeedDeadline);
  ASSERT_TRUE(pump_until([&] {
    return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
           second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  EXPECT_EQ(timeline_.entries(),
            (Entries{"update://checking", "update://error", "update://checking", "update://none", "window update"}));
  EXPECT_EQ(timeline_.payload_of("update://error"), (json::Value{{"message", "request timed out after 120000 ms"}}));
}

// The feed's size cap: an answer that never ends is refused once it passes 1 MiB.
TEST_F(UpdateCheckTest, AFeedThatNeverEndsIsCutAtItsCap) {
  start_manager();
  fakes::FakeResponse endless = trickling_feed();
  // Sixteen pieces of 64 KiB are exactly 1048576 bytes, the cap, so the seventeenth goes over it.
  endless.pieces = {std::string(64 * 1024, ' ')};
  // With no pause between pieces and no advance of the clock, the size is what ends the request
  // and not the deadline.
  endless.piece_interval = std::chrono::milliseconds(0);
  host_->serve_feed(endless);
  run(run_update_check(*app_, services_->updates, true));
  EXPECT_EQ(timeline_.payload_of("update://error"),
            (json::Value{{"message", "the release feed is larger than 1048576 bytes"}}));
}

// The loop asks the manual clock for its waits; each advance shows whether a check ran.
TEST_F(UpdateCheckTest, TheAutomaticLoopWaitsTenSecondsThenHalfAnHourAfterEachCheck) {
  set_setting("update.last_check_unix", kStart - 3600);  // an hour before start
  start_manager();
  host_->publish(release("0.18.2"));
  runtime_->spawn(run_auto_update_checks(*app_, services_->updates), "auto");
  auto checks = [&] { return timeline_.payloads_named("update://checking").size(); };
  // Waits until the loop is asleep on the clock again. An advance made before that would be lost
  // to the loop, and the steps below would drift.
  auto next_wait = [&] { ASSERT_TRUE(clock_->wait_for_sleepers(1)); };

  next_wait();
  // Nine of the ten seconds: the sleeper is still there, so the first wait hasn't ended.
  clock_->advance(std::chrono::seconds(9));
  EXPECT_EQ(clock_->sleepers(), 1u);
  clock_->advance(std::chrono::seconds(1));  // 10 s: the gate ends it (the last check is 3610 s old)
  next_wait();
  EXPECT_EQ(checks(), 0u);
  clock_->advance(std::chrono::seconds(1800));  // 1810 s: still within two hours
  next_wait();
  EXPECT_EQ(checks(), 0u);
  // At 3609 seconds the last check is 7209 seconds old and already due, but nothing runs: the loop
  // looks at the gate when its half hour ends, one second later.
  clock_->advance(std::chrono::seconds(1799));
  EXPECT_EQ(checks(), 0u);
  clock_->advance(std::chrono::seconds(1));  // 3610 s: the last check is 7210 s old
  ASSERT_TRUE(pump_until([&] { return timeline_.payloads_named("update://none").size() == 1; }));
  next_wait();
  EXPECT_EQ(checks(), 1u);
  // The time of the check itself is stored, so the next two hours count from here.
  EXPECT_EQ(stored("update.last_check_unix"), json::Value(kStart + 3610));
  // Switched off: the loop goes on and does nothing; switched on again, the next cycle
  // past the two hours asks.
  update_set_auto_check(*services_->updates, app_->stores(), false);
  // Five cycles are 9000 seconds, more than the two hours, so a check would have run if the switch
  // were ignored.
  for (int i = 0; i < 5; ++i) {
    clock_->advance(std::chrono::seconds(1800));
    next_wait();
  }
  EXPECT_EQ(checks(), 1u);
  update_set_auto_check(*services_->updates, app_->stores(), true);
  // The loop was never restarted, so the switch takes effect at the end of the wait that is
  // already under way.
  clock_->advance(std::chrono::seconds(1800));
  ASSERT_TRUE(pump_until([&] { return checks() == 2u; }));
}

// The year 2300 lies beyond what 64 bits of nanoseconds since 1970 can hold, which ends in 2262,
// and 1960 gives negative seconds. The sum must hold in both: for 1960 it is -315619200 + 86400 =
// -315532800.
TEST_F(UpdateCheckTest, ASnoozeEndsADayAfterAClockFarFrom1970) {
  auto manager = start_manager();
  struct Case {
    const char* now;
    int64_t until;
  };
  for (const Case& c :
       {Case{"2300-01-01T00:00:00Z", 10'413'792'000 + 86'400}, Case{"1960-01-01T00:00:00Z", -315'619'200 + 86'400}}) {
    clock_->set_wide_now(*parse_rfc3339_wide(c.now));
    EXPECT_TRUE(update_snooze(*manager, app_->stores(), *clock_));
    EXPECT_EQ(stored("update.snoozed_until_unix"), json::Value(c.until)) << c.now;
  }
}

TEST_F(UpdateCheckTest, SnoozeAndSkipFollowTheKnownUpdate) {
  auto manager = start_manager();
  StoreRegistry& stores = app_->stores();
  // Nothing known: any skip is taken, a snooze too.
  EXPECT_TRUE(update_skip_version(*manager, stores, ""));
  EXPECT_EQ(stored("update.skipped_version"), json::Value(""));
  EXPECT_TRUE(update_snooze(*manager, stores, *clock_));
  clock_->advance(std::chrono::seconds(100));
  EXPECT_TRUE(update_snooze(*manager, stores, *clock_));
  // The second snooze replaces the first and counts a day from its own moment, 100 seconds after
  // the start; the two don't add up.
  EXPECT_EQ(stored("update.snoozed_until_unix"), json::Value(kStart + 100 + 86400));

  // Sets the known update directly, so no feed is needed for the rules below.
  manager->with_state([](UpdateState& s) { s.latest_known = KnownUpdate{"1.2.3", "", false}; });
  // The version is compared as exact text: a leading "v" or a trailing space is a mismatch, though
  // the numbers are the same.
  EXPECT_EQ(update_skip_version(*manager, stores, "v1.2.3").error(), "Version mismatch");
  EXPECT_EQ(update_skip_version(*manager, stores, "1.2.3 ").error(), "Version mismatch");
  EXPECT_TRUE(update_skip_version(*manager, stores, "1.2.3"));
  EXPECT_EQ(stored("update.skipped_version"), json::Value("1.2.3"));

  manager->with_state([](UpdateState& s) { s.latest_known = KnownUpdate{"1.2.4", "", true}; });
  UpdateState before = manager->snapshot();
  EXPECT_EQ(update_skip_version(*manager, stores, "1.2.4").error(), "Cannot skip a mandatory update");
  // The mandatory rule is checked before the version, so a version that doesn't match gets the
  // same answer and not "Version mismatch".
  EXPECT_EQ(update_skip_version(*manager, stores, "other").error(), "Cannot skip a mandatory update");
  EXPECT_EQ(update_snooze(*manager, stores, *clock_).error(), "Cannot snooze a mandatory update");
  // The three refused calls must leave the state as it was, including the skip of 1.2.3 stored
  // above.
  EXPECT_EQ(manager->snapshot(), before);
}

}  // namespace
}  // namespace vorn::update_manager
