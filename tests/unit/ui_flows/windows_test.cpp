/*
 * Checks how window routes are built and how the window commands act on windows, recording state,
 * events and the tray menu. The route tests call plain functions; the others send commands to the
 * headless app, read the reply and then look at the state that the command changed. A start opens
 * the "waveform" window and marks the shared recording state active, and reports from the page or
 * the end of the window clear it again. RecorderPageEnd adds a draft with captured audio to such a
 * start and follows what becomes of it when the page ends. Local starts need the backend setting
 * and ready models first.
 */
#include "src/ui_flows/windows.h"

#include "src/commands/dispatcher.h"
#include "src/recording_state/recording_state.h"
#include "src/storage/draft.h"
#include "src/tray/featured_meeting.h"
#include "src/tray/tray.h"
#include "src/ui_flows/recorder_drafts.h"
#include "src/vault/recording_store.h"
#include "tests/support/log_capture.h"
#include "tests/unit/commands/shell_fixture.h"

namespace vorn::ui_flows {
namespace {

using host::Json;
using host::ReplyValue;

struct RouteCase {
  const char* name;
  std::optional<int64_t> meeting_id;
  std::optional<std::string> append_id;
  // show_pill works in reverse in the route: false adds "pillHidden=1" and true adds nothing. The
  // other two add "forceNew=1" and "auto=1" when true.
  bool force_new, auto_started, show_pill;
  const char* route;  // or the error
  bool ok = true;
};

class RecorderRoute : public ::testing::TestWithParam<RouteCase> {};

// The whole string is compared, so the order of the keys counts: meetingId, localAppendId,
// forceNew, auto, pillHidden. Rows with ok false compare the error with the same field instead.
TEST_P(RecorderRoute, IsBuiltInOrder) {
  const RouteCase& c = GetParam();
  auto route = recorder_route(c.meeting_id, c.append_id, c.force_new, c.auto_started, c.show_pill);
  if (c.ok) {
    ASSERT_TRUE(route) << route.error();
    EXPECT_EQ(*route, c.route);
  } else {
    ASSERT_FALSE(route);
    EXPECT_EQ(route.error(), c.route);
  }
}

// The last argument turns each row's name into a test name, so names must be unique and made of
// letters, digits or underscores. An absent append id drops its key, while an empty one is
// refused. In the encoding row "&", "=", "#" and the space become %26, %3D, %23 and %20, so the id
// can't add a second pillHidden key.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecorderRoute,
    ::testing::Values(
        RouteCase{"MeetingForcedWithLibraryOpen", 42, std::nullopt, true, false, false,
                  "/waveform?meetingId=42&forceNew=1&pillHidden=1"},
        RouteCase{"AutomaticStart", std::nullopt, std::nullopt, false, true, true, "/waveform?auto=1"},
        RouteCase{"Plain", std::nullopt, std::nullopt, false, false, true, "/waveform"},
        RouteCase{"NegativeMeeting", -7, std::nullopt, false, false, true, "/waveform?meetingId=-7"},
        RouteCase{"AppendIdAlone", std::nullopt, "2024-05-01T10-30-00Z", false, false, true,
                  "/waveform?localAppendId=2024-05-01T10-30-00Z"},
        RouteCase{"AllKeys", 1, "2024-05-01T10-30-00Z", true, true, false,
                  "/waveform?meetingId=1&localAppendId=2024-05-01T10-30-00Z&forceNew=1&auto=1&pillHidden=1"},
        // Query syntax inside an id stays part of the id.
        RouteCase{"AppendIdIsEncoded", std::nullopt, "x&pillHidden=0#y z", false, false, true,
                  "/waveform?localAppendId=x%26pillHidden%3D0%23y%20z"},
        RouteCase{"AppendIdWithSlash", std::nullopt, "../meta", false, false, true, "invalid recording id: ../meta",
                  false},
        RouteCase{"AppendIdWithColon", std::nullopt, "10:30", false, false, true, "invalid recording id: 10:30", false},
        RouteCase{"EmptyAppendId", std::nullopt, "", false, false, true, "invalid recording id: ", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A negative id is written as it stands, and without an id the question mark goes too.
TEST(WindowOptions, MeetingPickerRoute) {
  EXPECT_EQ(meeting_picker_window_options(-5).route, "/meeting-picker?defaultMeetingId=-5");
  EXPECT_EQ(meeting_picker_window_options(std::nullopt).route, "/meeting-picker");
}

class Windows : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    build_shell_services();
    serve_commands();
    // The tray is there for its menu record; these tests click nothing, so its handler is empty.
    ASSERT_TRUE(tray::create_tray(*services_->tray, [](const std::string&) {}));
    ASSERT_TRUE(app_->create_window(main_window_options()));
  }
  // Separators are left out, so front() and back() are the first and last items that can be
  // clicked.
  std::vector<std::string> tray_ids() {
    std::vector<std::string> ids;
    for (const auto& item : platform_->tray_record().items)
      if (!item.separator) ids.push_back(item.id);
    return ids;
  }
  // The kind is checked first and prints the reply's error, so a refused command shows its reason
  // and not just a failed null check.
  void expect_null(const ReplyValue& reply) {
    EXPECT_EQ(reply.kind, ReplyValue::Kind::kJson) << reply.error;
    EXPECT_TRUE(reply.json.is_null());
  }
};

// Both calls are started before the loop is pumped for either reply, so the second can arrive
// while the first is still making its window. Both must succeed and share one window.
TEST_F(Windows, TwoSettingsOpenersAtOnceGiveOneWindow) {
  auto first = start_call("create_settings_window");
  auto second = start_call("create_settings_window");
  ASSERT_TRUE(pump_until([&] { return first->count() && second->count(); }));
  expect_null(first->values[0]);
  expect_null(second->values[0]);
  size_t settings = 0;
  // The comparison adds 1 for a matching label and 0 for others, which makes the sum the number of
  // settings windows.
  for (const auto& window : platform_->windows()) settings += window->label() == "settings";
  EXPECT_EQ(settings, 1u);
  Json settings_window = describe("settings");
  EXPECT_EQ(settings_window["title"], "Vorn Settings");
  EXPECT_EQ(settings_window["width"], 450.0);
  EXPECT_EQ(settings_window["height"], 800.0);
  EXPECT_EQ(settings_window["visible"], true);
  EXPECT_EQ(settings_window["focused"], true);
  EXPECT_FALSE(headless_window("settings")->has_menu());
}

TEST_F(Windows, ClosingSettingsHidesItAndTheOpenerBringsItBack) {
  expect_null(call("create_settings_window"));
  // A close request hides the settings window and keeps it, which is why get_window still finds it
  // below.
  ASSERT_TRUE(platform_->request_close("settings"));
  EXPECT_EQ(describe("settings")["visible"], false);
  ASSERT_NE(app_->get_window("settings"), nullptr);

  // The window is now hidden and minimized at once; the opener has to undo both and give it the
  // focus.
  ASSERT_TRUE(app_->get_window("settings")->minimize());
  expect_null(call("create_settings_window"));
  EXPECT_EQ(describe("settings")["visible"], true);
  EXPECT_EQ(describe("settings")["focused"], true);
  EXPECT_EQ(app_->get_window("settings")->is_minimized(), false);
}

TEST_F(Windows, LibraryAndOnboardingWindows) {
  expect_null(call("create_library_window"));
  Json library = describe("library");
  EXPECT_EQ(library["title"], "Meetings");
  EXPECT_EQ(library["width"], 900.0);
  EXPECT_TRUE(headless_window("library")->has_menu());
  // The second create call meets an existing window and has to restore it from its minimized
  // state.
  ASSERT_TRUE(app_->get_window("library")->minimize());
  expect_null(call("create_library_window"));
  EXPECT_EQ(app_->get_window("library")->is_minimized(), false);

  expect_null(call("create_onboarding_window"));
  EXPECT_EQ(describe("onboarding")["title"], "Welcome to vorn");
  EXPECT_EQ(describe("onboarding")["route"], "/onboarding");
}

// With no backend set, the start needs a sign-in. The refusal comes as the reply's error and also
// as an open settings window with one prompt event.
TEST_F(Windows, CloudStartWithoutSignInOpensSettingsWithThePrompt) {
  ReplyValue reply = call("start_recording_window", Json::object());
  EXPECT_EQ(reply.error, "sign-in required");
  EXPECT_EQ(describe("settings")["visible"], true);
  EXPECT_EQ(events_.named("tray://show-sign-in-prompt").size(), 1u);
  EXPECT_EQ(app_->get_window("waveform"), nullptr);
  // The picker has the same condition as the start and opens no window when refused.
  EXPECT_EQ(call("open_meeting_picker", Json::object()).error, "sign-in required");
  EXPECT_EQ(app_->get_window("meeting-picker"), nullptr);
}

// The error text is the same as for a missing sign-in, so the event is what tells the two refusals
// apart: the model prompt is sent and the sign-in prompt is not.
TEST_F(Windows, LocalStartWithoutModelsShowsTheModelPrompt) {
  set_setting("backend", "local");
  ReplyValue reply = call("start_recording_window", Json::object());
  EXPECT_EQ(reply.error, "sign-in required");
  EXPECT_EQ(describe("settings")["visible"], true);
  EXPECT_EQ(events_.named("tray://show-model-prompt").size(), 1u);
  EXPECT_TRUE(events_.named("tray://show-sign-in-prompt").empty());
  EXPECT_EQ(app_->get_window("waveform"), nullptr);
}

TEST_F(Windows, LocalStartWithModelsOpensTheRecorderBesideTheLibrary) {
  set_setting("backend", "local");
  mark_models_ready();
  // The library is opened first because its presence is what adds "pillHidden=1" to the recorder's
  // route.
  expect_null(call("create_library_window"));
  expect_null(call("start_recording_window", Json::parse(R"({"meetingId":42,"forceNew":true})")));

  Json recorder = describe("waveform");
  EXPECT_EQ(recorder["route"], "/waveform?meetingId=42&forceNew=1&pillHidden=1");
  EXPECT_EQ(recorder["visible"], true);
  EXPECT_EQ(recorder["width"], 92.0);
  EXPECT_EQ(recorder["height"], 284.0);
  EXPECT_FALSE(headless_window("waveform")->has_menu());
  EXPECT_TRUE(headless_window("waveform")->always_on_top());

  auto state = services_->recording;
  EXPECT_TRUE(state->is_active());
  EXPECT_EQ(state->active_meeting_id(), 42);
  EXPECT_EQ(state->active_recording(), false);
  // The order is part of the check: the state event is sent before the started event, which
  // carries the meeting id.
  EXPECT_EQ(events_.names(), (std::vector<std::string>{"recording://state", "recording://started"}));
  EXPECT_EQ(events_.named("recording://state")[0].payload, true);
  EXPECT_EQ(events_.named("recording://started")[0].payload.dump(), R"({"meetingId":42})");
  // The pump's result isn't checked here; if the menu never changes, the comparison below fails
  // and prints the whole list. While recording the menu holds no "quit" item, unlike the idle
  // menu.
  pump_until([&] { return tray_ids().front() == "pause_recording"; });
  EXPECT_EQ(tray_ids(),
            (std::vector<std::string>{"pause_recording", "stop_recording", "settings", "library", "check_updates"}));
}

TEST_F(Windows, APillWithoutLibraryIsPlacedAtTheRightEdge) {
  set_setting("backend", "local");
  mark_models_ready();
  expect_null(call("start_recording_window", Json::object()));
  Json recorder = describe("waveform");
  EXPECT_EQ(recorder["route"], "/waveform");
  EXPECT_EQ(recorder["x"], 1812.0);
  EXPECT_EQ(recorder["y"], 398.0);
  // A start without a meeting sends the key with null rather than leaving it out.
  EXPECT_EQ(events_.named("recording://started")[0].payload.dump(), R"({"meetingId":null})");
}

// Meeting 5 must not replace the running recording: the active id stays empty, no event is sent,
// and the start's visible effects are the focus and the closed picker.
TEST_F(Windows, ASecondStartOnlyFocusesTheRecorderAndClosesThePicker) {
  set_setting("backend", "local");
  mark_models_ready();
  expect_null(call("start_recording_window", Json::object()));
  expect_null(call("open_meeting_picker", Json::parse(R"({"defaultMeetingId":null})")));
  EXPECT_EQ(describe("meeting-picker")["route"], "/meeting-picker");
  // Drops the first start's events, so an empty list below proves that the second start sent none.
  events_.clear();
  expect_null(call("start_recording_window", Json::parse(R"({"meetingId":5})")));
  EXPECT_TRUE(events_.names().empty());
  EXPECT_EQ(app_->get_window("meeting-picker"), nullptr);
  EXPECT_EQ(services_->recording->active_meeting_id(), std::nullopt);
  EXPECT_EQ(describe("waveform")["focused"], true);
}

// A bad id leaves nothing half started: there is neither a window nor an active recording state.
TEST_F(Windows, AnInvalidAppendIdFailsTheStart) {
  set_setting("backend", "local");
  mark_models_ready();
  EXPECT_EQ(call("start_recording_window", Json::parse(R"({"localAppendId":"../x"})")).error,
            "invalid recording id: ../x");
  EXPECT_EQ(app_->get_window("waveform"), nullptr);
  EXPECT_FALSE(services_->recording->is_active());
}

// The page sends no report here; the window's destruction alone has to clear the state, send one
// false and bring back the idle menu.
TEST_F(Windows, DestroyingTheRecorderEndsTheRecordingState) {
  set_setting("backend", "local");
  mark_models_ready();
  expect_null(call("start_recording_window", Json::object()));
  events_.clear();
  ASSERT_TRUE(app_->get_window("waveform")->destroy());
  EXPECT_FALSE(services_->recording->is_active());
  ASSERT_EQ(events_.named("recording://state").size(), 1u);
  EXPECT_EQ(events_.named("recording://state")[0].payload, false);
  EXPECT_EQ(tray_ids().front(), "start_recording");
}

TEST_F(Windows, SetTrayRecordingFollowsThePage) {
  set_setting("backend", "local");
  mark_models_ready();
  expect_null(call("start_recording_window", Json::object()));
  auto state = services_->recording;

  // Both flags true mean a paused recording, so the first menu item becomes "resume_recording" and
  // not "pause_recording".
  expect_null(call("set_tray_recording", Json::parse(R"({"isRecording":true,"isPaused":true})")));
  EXPECT_TRUE(state->is_active());
  EXPECT_TRUE(state->recording_confirmed());
  pump_until([&] { return tray_ids().front() == "resume_recording"; });
  EXPECT_EQ(tray_ids().front(), "resume_recording");

  events_.clear();
  expect_null(call("set_tray_recording", Json::parse(R"({"isRecording":false,"isPaused":false})")));
  EXPECT_FALSE(state->is_active());
  // at(0) throws when no event was sent, where plain indexing would read past the end.
  EXPECT_EQ(events_.named("recording://state").at(0).payload, false);
  pump_until([&] { return tray_ids().front() == "start_recording"; });
  EXPECT_EQ(tray_ids().back(), "quit");
  // The window may stay while its page finishes; a report while idle sends false again.
  expect_null(call("set_tray_recording", Json::parse(R"({"isRecording":false,"isPaused":false})")));
  // Counted since the clear above: one event for the end of the recording and one for the report
  // made while idle.
  EXPECT_EQ(events_.named("recording://state").size(), 2u);
}

// A recorder whose page handed over `frames` MP3 frames of its capture and confirmed it records.
class RecorderPageEnd : public Windows {
 protected:
  // The order follows a real recording: the start opens the window, the page's report confirms
  // that it records, and then the audio is handed over. The draft is therefore in place before a
  // test ends the page.
  void SetUp() override {
    Windows::SetUp();
    set_setting("backend", "local");
    mark_models_ready();
    expect_null(call("start_recording_window", Json::object()));
    expect_null(call("set_tray_recording", Json::parse(R"({"isRecording":true,"isPaused":false})")));
    record_.started_at = "2024-05-01T10:30:00.250Z";
    // The tests use this time as the draft's key when they discard it, so it has to match what was
    // appended.
    record_.recording_started_at = record_.started_at;
    record_.title = "Meeting of May 1";
    record_.backend = "local";
    // 150 frames of 1152 samples at 44.1 kHz last about 3.9 seconds, which this value rounds up.
    record_.duration_seconds = 4;
    // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, no padding: 417 bytes a frame.
    std::vector<uint8_t> audio;
    // The frame size comes from 144 * 128000 / 44100 = 417.96, cut to 417. Four header bytes and
    // 413 filler bytes make one frame, and 150 of them make 62550 bytes.
    for (int i = 0; i < 150; ++i) {
      const uint8_t header[] = {0xFF, 0xFB, 0x90, 0x00};
      audio.insert(audio.end(), std::begin(header), std::end(header));
      // The filler holds no 0xFF byte, so nothing inside a frame can look like the start of
      // another.
      audio.resize(audio.size() + 413, 0x11);
    }
    auto root = services_->store->data_root_dir();
    ASSERT_TRUE(root) << root.error();
    root_ = *root;
    ASSERT_TRUE(services_->store->drafts().append(root_, record_, 0, audio));
  }
  // Fires the page's end at the recorder's window; answers once what it started waits on the
  // clock (the pill's watcher sleeps on it too).
  bool end_the_page_and_wait() {
    // Counted before the event is fired, since a watcher may already be asleep. With one sleeper
    // before, the wait below ends at two, which shows that the page's end began a wait of its own.
    const size_t sleeping = clock_->sleepers();
    host::WindowEvent ended{host::WindowEvent::Kind::kPageEnded};
    headless_window("waveform")->fire(ended);
    return clock_->wait_for_sleepers(sleeping + 1);
  }
  // The listing answers with its JSON as text, sent as it stands.
  Json listed_recordings() {
    ReplyValue listed = call("list_local_recordings");
    EXPECT_EQ(listed.kind, ReplyValue::Kind::kJsonText) << listed.error;
    return Json::parse(listed.json_text);
  }
  // An answer that isn't an array counts as no recordings; size() on an object would count its
  // keys.
  size_t recordings() {
    Json listed = listed_recordings();
    return listed.is_array() ? listed.size() : 0;
  }

  storage::DraftRecord record_;
  std::filesystem::path root_;
};

// The page ends while it still reports a recording. The window goes and the state clears without
// any advance of the clock, and the draft then turns into a listed recording.
TEST_F(RecorderPageEnd, MidRecordingKeepsWhatWasHandedOverAndTurnsTheTrayIdle) {
  events_.clear();
  host::WindowEvent ended{host::WindowEvent::Kind::kPageEnded};
  headless_window("waveform")->fire(ended);
  EXPECT_EQ(app_->get_window("waveform"), nullptr);
  EXPECT_FALSE(services_->recording->is_active());
  EXPECT_EQ(events_.named("recording://state").at(0).payload, false);
  ASSERT_TRUE(pump_until([&] { return tray_ids().front() == "start_recording"; }));
  // Kept at once, as a recording of its own.
  ASSERT_TRUE(pump_until([&] { return storage::list_left_drafts(root_).empty(); }));
  // Together with the empty list of drafts this shows that the audio was moved into one recording,
  // neither lost nor kept twice.
  EXPECT_EQ(recordings(), 1u);
  Json listed = listed_recordings();
  // The kept audio is listed with the status "failed", so an interrupted recording remains visible
  // to the user.
  EXPECT_EQ(listed[0]["status"], "failed") << listed.dump();
  // A new recording starts a window of its own.
  expect_null(call("start_recording_window", Json::object()));
  EXPECT_NE(app_->get_window("waveform"), nullptr);
}

// The page reported its stop before it ended, so the draft is expected to be finished by a
// finalize and the page's end must not turn it into a recording.
TEST_F(RecorderPageEnd, AfterItsStopTheWindowWaitsForTheFinalizesCommit) {
  expect_null(call("set_tray_recording", Json::parse(R"({"isRecording":false,"isPaused":false})")));
  // The finalize the page sent holds the draft: nothing is kept in its place, and the window stays.
  ASSERT_TRUE(end_the_page_and_wait());
  // Runs what is already queued, so that a window closed too early would show in the next check.
  platform_->drain();
  EXPECT_NE(app_->get_window("waveform"), nullptr);
  EXPECT_EQ(services_->store->drafts().open_count(), 1u);
  // Plays the part of the finalize that is done with the draft: once it is no longer open, the
  // waiting task may close the window.
  services_->store->drafts().discard_recording(record_.recording_started_at);
  // The waiting task sleeps on the manual clock and can't notice the missing draft until time
  // moves.
  clock_->advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(pump_until([&] { return app_->get_window("waveform") == nullptr; }));
  // Zero, because the draft was discarded by hand and the page's end made no recording from it.
  EXPECT_EQ(recordings(), 0u);
}

// Nothing closes the draft here, so the wait runs to its bound. After that the draft stays open
// and the window is left in place; only the log line tells that the wait was given up.
TEST_F(RecorderPageEnd, AfterItsStopAFinalizeThatNeverCameLeavesTheDraftForTheNextStart) {
  expect_null(call("set_tray_recording", Json::parse(R"({"isRecording":false,"isPaused":false})")));
  testing_tools::LogCapture log;
  ASSERT_TRUE(end_the_page_and_wait());
  // One step of the full bound ends the wait, so no real time passes.
  clock_->advance(kRecordingQuitBound);
  ASSERT_TRUE(
      log.wait_for("recorder: the recorder's page ended before its finalize; its draft is kept for the next start"));
  platform_->drain();
  EXPECT_NE(app_->get_window("waveform"), nullptr);
  EXPECT_EQ(services_->store->drafts().open_count(), 1u);
}

}  // namespace
}  // namespace vorn::ui_flows
