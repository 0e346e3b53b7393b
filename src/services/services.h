#pragma once
// The program's services: every process-wide object that commands, menus and background
// tasks serve from, built once at start-up (src/main/build_services.h) in the order of its
// members, each built over the ones above it. Commands take what they use from here
// through their Call, the user interface's flows (src/ui_flows) as an argument; the modules
// below them never see the structure, only the parts they are built with or handed.
//
// Every member holds its object: a structure missing one does not compile. Tests build it
// with real objects and fakes over a temporary data root (tests/unit/commands/services_builder.h).
// The structure is built before the UI loop runs and is not changed afterwards, so any
// thread may read it; each object guards its own state.
#include "src/core/call_order.h"
#include "src/core/shared_ref.h"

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
namespace vorn::mic_capture {
class RecordingCapture;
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
class NotificationChannel;
class PendingMeetingPrep;
class MeetingPromptDecision;
}  // namespace vorn::meeting_notifications
namespace vorn::update_manager {
class Manager;
}

namespace vorn {

struct Services {
  // The vault folder, the record and append locks.
  SharedRef<vault::RecordingStore> store;
  // The local finalize, retry and notes jobs, over the store.
  SharedRef<transcribe::Transcriber> transcriber;
  // The two model downloads and their busy flags.
  SharedRef<model_download::ModelDownloads> downloads;
  // The capture slot of system audio.
  SharedRef<system_audio::SystemAudioCapture> system_audio;
  // The recording's sound: the microphone and the system sound from the click to the Stop.
  SharedRef<mic_capture::RecordingCapture> recording_capture;
  // The cloud client and the session store.
  SharedRef<cloud::CloudService> cloud;
  // The open recording, read by the tray, the pill, the store and the prompts.
  SharedRef<recording_state::RecordingState> recording;
  // The featured meeting the tray menu shows, written by the tracker.
  SharedRef<tray::FeaturedMeetingState> featured;
  // The tray icon and its menu, over the recording state and the featured meeting.
  SharedRef<tray::TrayIcon> tray;
  // The featured-meeting tracker's task, over the cloud client and the tray.
  SharedRef<tray_meeting::TrayMeetingManager> tray_meeting;
  // The meeting prompt's answer slot, the notification channel (its task, or no channel
  // when the channel's addresses are refused) and the pending preparation.
  SharedRef<meeting_notifications::MeetingPromptDecision> prompt_decision;
  SharedRef<meeting_notifications::NotificationChannel> notifications;
  SharedRef<meeting_notifications::PendingMeetingPrep> pending_prep;
  // The microphone monitor, whose meeting-start action uses the prompt's slot.
  SharedRef<mic_monitor::MicMonitorManager> mic_monitor;
  // The update preferences, the last known update and the check lock.
  SharedRef<update_manager::Manager> updates;
  // The line of the commands that write the store's files off the UI thread (Runs::kInOrder):
  // they run one after another in the order the calls came.
  SharedRef<CallOrder> file_work;
};

}  // namespace vorn
