#include "src/main/build_services.h"

#include <algorithm>
#include <mutex>

#include "src/cloud/service.h"
#include "src/core/log.h"
#include "src/core/task_group.h"
#include "src/main/setup.h"
#include "src/meeting_notifications/control.h"
#include "src/meeting_notifications/inbox.h"
#include "src/meeting_notifications/meeting_start.h"
#include "src/mic_monitor/mic_monitor.h"
#include "src/model_manager/download/download_commands.h"
#include "src/system_audio/system_audio_capture.h"
#include "src/transcribe/transcriber.h"
#include "src/tray_meeting/tracker.h"
#include "src/update_manager/manager.h"
#include "src/vault/recording_store.h"
#include "tests/support/log_capture.h"
#include "tests/unit/commands/shell_fixture.h"

namespace vorn {
namespace {

class BuildServices : public testing::ShellFixture {};

// Every service is built, and the ones that share a state share the same one.
TEST_F(BuildServices, BuildsEveryServiceOverTheSharedStates) {
  build_shell_services();
  const Services& s = *services_;
  EXPECT_EQ(s.tray->recording, s.recording.shared());
  EXPECT_EQ(s.tray->featured, s.featured.shared());
  EXPECT_EQ(&s.tray_meeting->featured(), &*s.featured);
  EXPECT_EQ(&s.tray_meeting->tray(), &*s.tray);
  EXPECT_EQ(&s.tray_meeting->service(), &*s.cloud);
  auto* channel = dynamic_cast<const meeting_notifications::NotificationTask*>(&*s.notifications);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(&channel->manager().service(), &*s.cloud);
}

// The program's own parts: the tray gets the meeting texts of the local zone.
TEST_F(BuildServices, TheProgramsPartsGiveTheTrayItsTexts) {
  auto built = build_services(*app_);
  ASSERT_TRUE(built) << built.error();
  EXPECT_NE((*built)->tray->texts, nullptr);
}

// The commands of a built program find their services: the store returns its vault folder.
TEST_F(BuildServices, TheCommandsServeFromThem) {
  build_shell_services();
  serve_commands();
  host::ReplyValue reply = call("get_vault_dir");
  ASSERT_EQ(reply.kind, host::ReplyValue::Kind::kJson) << reply.error;
  EXPECT_EQ(reply.json, (dir_ / "root" / "vault").string());
}

// Refused channel addresses leave the program without the channel, saying so once: the
// meeting rows then have nothing to start, stop or take, and reply null as they do with
// nothing to do.
TEST_F(BuildServices, WithoutTheChannelTheMeetingRowsReplyNull) {
  std::vector<std::string> lines;
  {
    testing_tools::LogCapture log;
    ServiceParts parts = testing::test_service_parts();
    parts.channel = fail("VORN_TEST_PUSHER_URL is not a URL");
    build_shell_services(std::move(parts));
    lines = log.lines();
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"meeting-notifications: VORN_TEST_PUSHER_URL is not a URL"}));
  EXPECT_NE(dynamic_cast<const meeting_notifications::NoNotificationChannel*>(&*services_->notifications), nullptr);
  serve_commands();
  for (const char* command :
       {"sync_meeting_notifications", "stop_meeting_notifications", "take_pending_meeting_prep"}) {
    host::ReplyValue reply = call(command);
    ASSERT_EQ(reply.kind, host::ReplyValue::Kind::kJson) << command << ": " << reply.error;
    EXPECT_TRUE(reply.json.is_null()) << command;
  }
  host::ReplyValue resolved = call("resolve_meeting_prompt", {{"record", true}});
  ASSERT_EQ(resolved.kind, host::ReplyValue::Kind::kJson) << resolved.error;
  EXPECT_TRUE(resolved.json.is_null());
}

// The program's order of ownership: the services are made before the App and go after it,
// because the App's handlers and its runtime's workers use them. A quit from the tray while
// the program's own tasks run, then an ordinary return, frees the App (its runtime and
// workers included) and then the services without touching freed memory (the sanitizer
// build is the check).
TEST(ProgramOwnership, AQuitFromTheTrayThenAReturnFreesTheAppBeforeItsServices) {
  auto dir = std::filesystem::temp_directory_path() / ("vorn-ownership-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "root");
  ::setenv("MORVA_ROOT", (dir / "root").c_str(), 1);
  auto context = build_app_context(nullptr);
  ASSERT_TRUE(context) << context.error();

  std::unique_ptr<const ProgramServices> services;
  {
    auto platform = std::make_unique<host::HeadlessPlatform>();
    host::HeadlessPlatform* headless = platform.get();
    host::AppServices parts{make_shared_ref<const AppContext>(std::move(*context)),
                            make_shared_ref<Runtime>(Runtime::Options{2, 2}), make_shared_ref<ManualClock>(),
                            make_shared_ref<StoreRegistry>(dir / "config")};
    host::App app(std::move(parts), std::move(platform));
    auto built = build_services(app);
    ASSERT_TRUE(built) << built.error();
    services = std::move(*built);
    app.set_command_handler(program_command_handler(*services));
    SetupSteps steps = default_setup_steps(*services);
    testing_tools::LogCapture log;
    int code = app.run([&] {
      ASSERT_TRUE(setup_app(app, *services, steps));
      // The update checks sleep on the clock, which never moves: only the quit ends them.
      ASSERT_TRUE(headless->click_tray_item("quit"));
    });
    EXPECT_EQ(code, 0);
    std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(app.runtime().tasks().running().empty());
    auto stopping =
        std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("quit: stopping "); });
    ASSERT_NE(stopping, lines.end());
    EXPECT_NE(stopping->find("run_auto_update_checks"), std::string::npos) << *stopping;
    EXPECT_EQ(lines.back(), "quit: every task ended");
  }
  services.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn
