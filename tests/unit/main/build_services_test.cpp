#include "src/main/build_services.h"

#include "src/cloud/service.h"
#include "src/core/log.h"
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

// Every service is built, and the ones that share a state share the same one.
TEST_F(BuildServices, BuildsEveryServiceOverTheSharedStates) {
  build_shell_services();
  const commands::Services& s = *services_;
  EXPECT_EQ(s.tray->recording, s.recording.shared());
  EXPECT_EQ(s.tray->featured, s.featured.shared());
  EXPECT_EQ(s.tray_meeting->featured(), &*s.featured);
  EXPECT_EQ(s.tray_meeting->tray(), &*s.tray);
  EXPECT_EQ(s.tray_meeting->service(), s.cloud.shared());
  auto* channel = dynamic_cast<const meeting_notifications::NotificationTask*>(&*s.notifications);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->manager().service(), s.cloud.shared());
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
  set_log_observer([&lines](std::string_view line) { lines.emplace_back(line); });
  ServiceParts parts = testing::test_service_parts();
  parts.channel = fail("VORN_TEST_PUSHER_URL is not a URL");
  build_shell_services(std::move(parts));
  set_log_observer({});
  EXPECT_EQ(lines, (std::vector<std::string>{"meeting-notifications: VORN_TEST_PUSHER_URL is not a URL"}));
  EXPECT_NE(dynamic_cast<const meeting_notifications::NoNotificationChannel*>(&*services_->notifications), nullptr);
  serve_commands();
  for (const char* command : {"sync_meeting_notifications", "stop_meeting_notifications", "take_pending_meeting_prep"}) {
    host::ReplyValue reply = call(command);
    ASSERT_EQ(reply.kind, host::ReplyValue::Kind::kJson) << command << ": " << reply.error;
    EXPECT_TRUE(reply.json.is_null()) << command;
  }
  host::ReplyValue resolved = call("resolve_meeting_prompt", {{"record", true}});
  ASSERT_EQ(resolved.kind, host::ReplyValue::Kind::kJson) << resolved.error;
  EXPECT_TRUE(resolved.json.is_null());
}

}  // namespace
}  // namespace vorn
