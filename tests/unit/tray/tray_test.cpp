/*
 * Checks the tray's menu, icon and title against a recorded platform, by reading back what the
 * tray code last set. The layouts for idle, recording and featured meeting are compared as short
 * strings, partly from the menu builders alone and partly through a created tray. The rest covers
 * when a refresh may change something: the title and the menu depend on whether a recording runs,
 * and changes from another thread wait for the UI thread. A test that needs fixed meeting texts
 * installs them first, since that builds the services again.
 */
#include "src/tray/tray.h"

#include "src/recording_state/recording_state.h"
#include "tests/unit/commands/shell_fixture.h"

namespace vorn::tray {
namespace {

using host::MenuItem;

// "id:text" per entry, "-" for a separator, "(off)" after a disabled entry.
std::vector<std::string> layout(const std::vector<MenuItem>& items) {
  // The id is part of each string, so a test catches an entry that has the right text but would
  // report the wrong click.
  std::vector<std::string> out;
  for (const MenuItem& item : items) {
    if (item.separator) {
      out.push_back("-");
      continue;
    }
    out.push_back(item.id + ":" + item.text + (item.enabled ? "" : "(off)"));
  }
  return out;
}

// Also the expected tail of each featured layout, so a change to the idle entries is made once
// here.
const std::vector<std::string> kIdle = {
    "start_recording:Start Recording",       "-", "settings:Settings...", "library:Meetings...",
    "check_updates:Check for Updates\u2026", "-", "quit:Quit vorn"};

class Tray : public testing::ShellFixture {
 protected:
  // Builds the services but no tray, which lets tests see what happens before create() is called.
  void SetUp() override {
    ShellFixture::SetUp();
    build_shell_services();
  }
  // A failed ASSERT leaves only this helper, not the test that called it. Clicks are collected by
  // id in clicked_.
  void create() {
    ASSERT_TRUE(create_tray(*services_->tray, [this](const std::string& id) { clicked_.push_back(id); }));
  }
  // The meeting starts at the clock's current time. Without an end, the time entry shows only a
  // start.
  void feature(std::optional<std::string> title, std::optional<Clock::SystemTime> end = std::nullopt) {
    services_->featured->set(FeaturedMeeting{std::move(title), 9, clock_->now(), end});
  }
  // Replaces the label and time formatters with fixed strings, so expectations do not depend on
  // locale or time zone. Call it before create() and feature(), because both act on the services
  // in place at that moment.
  void install_texts() {
    FeaturedMeetingTexts texts;
    texts.label = [](const std::optional<std::string>& title, WideTime, WideTime) {
      return title.value_or("?") + " now";
    };
    texts.time_range = [](WideTime, std::optional<WideTime> end) {
      return end ? std::string("9:05 \u2013 10:00 AM") : std::string("9:05 AM");
    };
    build_shell_services(testing::test_service_parts(std::make_shared<const FeaturedMeetingTexts>(std::move(texts))));
  }
  std::vector<std::string> clicked_;
};

TEST_F(Tray, StartsWithTheIdleMenuAndTheLightIcon) {
  create();
  host::TrayRecord tray = platform_->tray_record();
  EXPECT_EQ(layout(tray.items), kIdle);
  EXPECT_EQ(tray.icon, kLightThemeIcon);
  // The click goes through the platform, which shows that the callback given to create_tray
  // receives the entry's id.
  ASSERT_TRUE(platform_->click_tray_item("settings"));
  EXPECT_EQ(clicked_, std::vector<std::string>{"settings"});
}

TEST_F(Tray, IconFollowsTheTheme) {
  set_tray_icon_for_theme(*services_->tray, true);  // no tray yet: nothing
  EXPECT_EQ(platform_->tray_record().icon, "");
  create();
  set_tray_icon_for_theme(*services_->tray, true);
  EXPECT_EQ(platform_->tray_record().icon, kDarkThemeIcon);
  set_tray_icon_for_theme(*services_->tray, false);
  EXPECT_EQ(platform_->tray_record().icon, kLightThemeIcon);
}

TEST_F(Tray, RecordingLayoutsHaveNoQuit) {
  EXPECT_EQ(layout(build_recording_tray_menu(false)),
            (std::vector<std::string>{"pause_recording:Pause Recording", "stop_recording:Stop Recording", "-",
                                      "settings:Settings...", "library:Meetings...",
                                      "check_updates:Check for Updates\u2026"}));
  // A paused recording has Resume in the first place, where a running one has Pause.
  EXPECT_EQ(layout(build_recording_tray_menu(true)).front(), "resume_recording:Resume Recording");
}

// The expected entries in front of the idle menu: the record entry, the disabled time entry and a
// separator.
struct FeaturedCase {
  const char* name;
  std::optional<std::string> title;
  bool with_end;
  std::vector<std::string> first;
};

class FeaturedLayout : public Tray, public ::testing::WithParamInterface<FeaturedCase> {};

TEST_P(FeaturedLayout, ComesFirst) {
  install_texts();
  feature(GetParam().title, GetParam().with_end ? std::optional(clock_->now()) : std::nullopt);
  auto items = layout(build_idle_tray_menu(*services_->tray, services_->featured->get()));
  // Three featured entries and the seven idle ones. The fatal check also guards the iterator
  // arithmetic below, which would run past the end of a shorter list.
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(items.begin(), items.begin() + 3), GetParam().first);
  EXPECT_EQ(std::vector<std::string>(items.begin() + 3, items.end()), kIdle);
}

// A title counts as blank when it holds nothing but whitespace, including the no-break, em and
// ideographic spaces, and then "Untitled meeting" takes its place. Blanks are only tested for, not
// removed: "  Sync" keeps its two spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeaturedLayout,
    ::testing::Values(
        FeaturedCase{
            "Titled", "Standup", true, {"record_featured:Standup", "featured_time:9:05 \u2013 10:00 AM(off)", "-"}},
        FeaturedCase{
            "SpacesOnly", "   ", false, {"record_featured:Untitled meeting", "featured_time:9:05 AM(off)", "-"}},
        FeaturedCase{"UnicodeBlanksOnly",
                     "\u00a0\u2003\u3000 ",
                     false,
                     {"record_featured:Untitled meeting", "featured_time:9:05 AM(off)", "-"}},
        FeaturedCase{"UnicodeBlanksKeptAroundText",
                     "\u00a0Sync\u2003",
                     false,
                     {"record_featured:\u00a0Sync\u2003", "featured_time:9:05 AM(off)", "-"}},
        FeaturedCase{
            "Missing", std::nullopt, false, {"record_featured:Untitled meeting", "featured_time:9:05 AM(off)", "-"}},
        FeaturedCase{
            "LeadingSpacesKept", "  Sync", false, {"record_featured:  Sync", "featured_time:9:05 AM(off)", "-"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tray, TitleShowsTheFeaturedLabelOnlyWhileIdle) {
  install_texts();
  create();
  feature("Standup");
  refresh_tray_featured_label(*services_->tray);
  EXPECT_EQ(platform_->tray_record().title, "Standup now");
  // The meeting stays featured, so the empty title after the next refresh comes from the recording
  // state alone.
  services_->recording->begin(false, std::nullopt);
  refresh_tray_featured_label(*services_->tray);
  EXPECT_EQ(platform_->tray_record().title, "");
}

TEST_F(Tray, FeaturedRefreshNeverReplacesTheRecordingMenu) {
  install_texts();
  create();
  services_->recording->begin(false, std::nullopt);
  // This puts up the menu of a running, unpaused recording, which the refreshes below must leave
  // alone.
  rebuild_tray_menu(*services_->tray, true, false);
  feature("Standup");
  // The flag says that the meeting changed, which would rebuild the menu when idle. The active
  // recording prevents it.
  run_tray_featured_refresh(*services_->tray, true);
  EXPECT_EQ(layout(platform_->tray_record().items).front(), "pause_recording:Pause Recording");

  // Clearing the recording state does not touch the menu. The pause entry stays until a refresh
  // that reports a changed meeting, the last one here.
  services_->recording->clear();
  run_tray_featured_refresh(*services_->tray, false);  // unchanged meeting: only the title
  EXPECT_EQ(layout(platform_->tray_record().items).front(), "pause_recording:Pause Recording");
  EXPECT_EQ(platform_->tray_record().title, "Standup now");
  run_tray_featured_refresh(*services_->tray, true);
  EXPECT_EQ(layout(platform_->tray_record().items).front(), "record_featured:Standup");
}

TEST_F(Tray, ChangesFromOtherThreadsArriveOnTheUiThread) {
  create();
  std::thread worker([this] { rebuild_tray_menu(*services_->tray, true, true); });
  // After the join the request has certainly been made, so finding the idle menu next proves that
  // it is waiting for the UI thread and not that the worker was slow. pump_until then lets it be
  // applied.
  worker.join();
  EXPECT_EQ(layout(platform_->tray_record().items), kIdle);  // not yet applied
  ASSERT_TRUE(pump_until(
      [&] { return layout(platform_->tray_record().items).front() == "resume_recording:Resume Recording"; }));
}

// create() is deliberately not called: both functions have to return without making a menu.
TEST_F(Tray, WithoutATrayNothingHappens) {
  rebuild_tray_menu(*services_->tray, true, false);
  refresh_tray_featured_label(*services_->tray);
  EXPECT_TRUE(platform_->tray_record().items.empty());
}

}  // namespace
}  // namespace vorn::tray
