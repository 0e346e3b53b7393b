#pragma once
// The program's services: every process-wide object that commands, menus and background
// tasks serve from, built once at start-up (src/main/build_services.h) in the order of its
// members, each built over the ones above it. Commands take what they use from here
// through their Call; the modules below commands never see the structure, only the parts
// they are built with or handed.
//
// A member left empty (a test that builds only the part it needs) makes the commands it
// serves answer "this part of the program is not running" and the steps it serves do
// nothing. The structure is filled before the UI loop runs and is not changed afterwards,
// so any thread may read it; each object guards its own state.
#include <memory>

namespace vorn::vault {
class RecordingStore;
}
namespace vorn::transcribe {
class Transcriber;
}
namespace vorn::model_download {
class ModelDownloads;
}
namespace vorn::system_audio {
class SystemAudioCapture;
}
namespace vorn::cloud {
class CloudService;
}
namespace vorn::recording_state {
class RecordingState;
}
namespace vorn::tray {
class FeaturedMeetingState;
class TrayIcon;
}  // namespace vorn::tray
namespace vorn::tray_meeting {
class TrayMeetingManager;
}
namespace vorn::mic_monitor {
class MicMonitorManager;
}
namespace vorn::meeting_notifications {
class NotificationManager;
class PendingMeetingPrep;
class MeetingPromptDecision;
}  // namespace vorn::meeting_notifications
namespace vorn::update_manager {
class Manager;
}

namespace vorn::commands {

struct Services {
  // The vault folder, the record and append locks.
  std::shared_ptr<vault::RecordingStore> store;
  // The local finalize, retry and notes jobs, over the store.
  std::shared_ptr<transcribe::Transcriber> transcriber;
  // The two model downloads and their busy flags.
  std::shared_ptr<model_download::ModelDownloads> downloads;
  // The capture slot of system audio.
  std::shared_ptr<system_audio::SystemAudioCapture> system_audio;
  // The cloud client and the session store.
  std::shared_ptr<cloud::CloudService> cloud;
  // The open recording, read by the tray, the pill, the store and the prompts.
  std::shared_ptr<recording_state::RecordingState> recording;
  // The featured meeting the tray menu shows, written by the tracker.
  std::shared_ptr<tray::FeaturedMeetingState> featured;
  // The tray icon and its menu, over the recording state and the featured meeting.
  std::shared_ptr<tray::TrayIcon> tray;
  // The featured-meeting tracker's task, over the cloud client and the tray.
  std::shared_ptr<tray_meeting::TrayMeetingManager> tray_meeting;
  // The meeting prompt's answer slot, the notification channel's task and the pending
  // preparation (all three empty when the channel's addresses are refused).
  std::shared_ptr<meeting_notifications::MeetingPromptDecision> prompt_decision;
  std::shared_ptr<meeting_notifications::NotificationManager> notifications;
  std::shared_ptr<meeting_notifications::PendingMeetingPrep> pending_prep;
  // The microphone monitor, whose meeting-start action uses the prompt's slot.
  std::shared_ptr<mic_monitor::MicMonitorManager> mic_monitor;
  // The update preferences, the last known update and the check lock.
  std::shared_ptr<update_manager::Manager> updates;
};

}  // namespace vorn::commands
