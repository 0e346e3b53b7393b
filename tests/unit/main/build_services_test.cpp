#include "src/main/build_services.h"

#include <algorithm>
#include <mutex>

#include "src/core/log.h"
#include "src/core/task_group.h"
#include "src/main/setup.h"

#include "src/cloud/service.h"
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
#include "tests/unit/commands/shell_fixture.h"

namespace vorn {
namespace {

class BuildServices : public testing::ShellFixture {};

// A member start-up leaves empty would make its commands answer "not running" in the real
// program, so every one is built, and the ones that share a state share the same one.
TEST_F(BuildServices, BuildsEveryServiceOverTheSharedStates) {
  ASSERT_TRUE(build_services(*app_, services_));
  const commands::Services& s = services_;
  const std::vector<std::pair<const char*, bool>> built = {
      {"store", bool(s.store)},
      {"transcriber", bool(s.transcriber)},
      {"downloads", bool(s.downloads)},
      {"system_audio", bool(s.system_audio)},
      {"cloud", bool(s.cloud)},
      {"recording", bool(s.recording)},
      {"featured", bool(s.featured)},
      {"tray", bool(s.tray)},
      {"tray_meeting", bool(s.tray_meeting)},
      {"prompt_decision", bool(s.prompt_decision)},
      {"notifications", bool(s.notifications)},
      {"pending_prep", bool(s.pending_prep)},
      {"mic_monitor", bool(s.mic_monitor)},
      {"updates", bool(s.updates)},
  };
  for (const auto& [name, present] : built) EXPECT_TRUE(present) << name;
  ASSERT_TRUE(s.tray && s.tray_meeting && s.notifications);
  EXPECT_EQ(s.tray->recording, s.recording);
  EXPECT_EQ(s.tray->featured, s.featured);
  EXPECT_NE(s.tray->texts, nullptr);
  EXPECT_EQ(s.tray_meeting->featured(), s.featured.get());
  EXPECT_EQ(s.tray_meeting->tray(), s.tray.get());
  EXPECT_EQ(s.tray_meeting->service(), s.cloud);
  EXPECT_EQ(s.notifications->service(), s.cloud);
}

// The commands of a built program find their services: the store answers its vault folder.
TEST_F(BuildServices, TheCommandsServeFromThem) {
  ASSERT_TRUE(build_services(*app_, services_));
  serve_commands();
  host::ReplyValue reply = call("get_vault_dir");
  ASSERT_EQ(reply.kind, host::ReplyValue::Kind::kJson) << reply.error;
  EXPECT_EQ(reply.json, (dir_ / "root" / "vault").string());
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

  commands::Services services;
  {
    auto platform = std::make_unique<host::HeadlessPlatform>();
    host::HeadlessPlatform* headless = platform.get();
    host::AppServices parts{std::make_shared<const AppContext>(std::move(*context)),
                            std::make_shared<Runtime>(Runtime::Options{2, 2}), std::make_shared<ManualClock>(),
                            std::make_shared<StoreRegistry>(dir / "config")};
    host::App app(std::move(parts), std::move(platform));
    ASSERT_TRUE(build_services(app, services));
    app.set_command_handler(program_command_handler(services));
    SetupSteps steps = default_setup_steps(services);
    std::mutex mutex;
    std::vector<std::string> lines;
    set_log_observer([&](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
    int code = app.run([&] {
      ASSERT_TRUE(setup_app(app, services, steps));
      // The update checks sleep on the clock, which never moves: only the quit ends them.
      ASSERT_TRUE(headless->click_tray_item("quit"));
    });
    set_log_observer({});
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(app.runtime().tasks().running().empty());
    auto stopping = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.starts_with("quit: stopping "); });
    ASSERT_NE(stopping, lines.end());
    EXPECT_NE(stopping->find("run_auto_update_checks"), std::string::npos) << *stopping;
    EXPECT_EQ(lines.back(), "quit: every task ended");
  }
  services = {};
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn
