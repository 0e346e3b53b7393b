#include "src/main/build_services.h"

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

}  // namespace
}  // namespace vorn
