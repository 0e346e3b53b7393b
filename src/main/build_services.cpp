#include "src/main/build_services.h"

#include <fmt/format.h>

#include "src/audio/pulse/pulse_audio.h"
#include "src/cloud/service.h"
#include "src/commands/backend.h"
#include "src/commands/ui_closures.h"
#include "src/core/clock.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/meeting_notifications/control.h"
#include "src/meeting_notifications/inbox.h"
#include "src/meeting_notifications/meeting_start.h"
#include "src/mic_monitor/mic_monitor.h"
#include "src/model_manager/download/download_commands.h"
#include "src/model_manager/readiness.h"
#include "src/recording_state/recording_state.h"
#include "src/system_audio/system_audio_capture.h"
#include "src/transcribe/transcriber.h"
#include "src/tray/featured_meeting.h"
#include "src/tray/tray.h"
#include "src/tray_meeting/tracker.h"
#include "src/update_manager/manager.h"
#include "src/vault/recording_store.h"

namespace vorn {

namespace {

constexpr const char* kSoundClientName = "vorn";

// The store and the local transcription over it, the model downloads and system audio.
void build_recording_services(host::App& app, commands::Services& s) {
  s.store = std::make_shared<vault::RecordingStore>(storage::Environment::process());
  s.transcriber = std::make_shared<transcribe::Transcriber>(*s.store, app.runtime(), app.clock());
  s.downloads = std::make_shared<model_download::ModelDownloads>(
      app.runtime(), app.clock(), [store = s.store] { return store->data_root_dir(); },
      [&app](const std::string& event, json::Value payload) { app.emit(event, std::move(payload)); });
  system_audio::SystemAudioCapture::Options capture;
  capture.tasks = &app.runtime().tasks();
  s.system_audio =
      std::make_shared<system_audio::SystemAudioCapture>(audio::make_pulse_loopback_source(kSoundClientName), capture);
  // A recorder page whose process ended leaves the system-audio capture it started; the page
  // that is loaded in its place starts one of its own and would be refused while it runs.
  app.set_page_lost_handler([capture = s.system_audio](host::App&, const std::string& label) {
    if (label != "waveform" || !capture->running()) return;
    if (auto stopped = system_audio::stop_system_audio_capture(*capture); !stopped)
      log_line(fmt::format("system audio: {}", stopped.error()));
  });
}

// The recording state, the featured meeting, the tray over both and the tracker behind it.
void build_tray_services(host::App& app, commands::Services& s) {
  s.recording = std::make_shared<recording_state::RecordingState>();
  s.featured = std::make_shared<tray::FeaturedMeetingState>();
  const date::time_zone& zone = tray_meeting::local_time_zone();
  auto texts = std::make_shared<const tray::FeaturedMeetingTexts>(tray_meeting::featured_meeting_texts(zone));
  s.tray = std::make_shared<tray::TrayIcon>(app, s.recording, s.featured, std::move(texts));
  tray_meeting::TrayMeetingParts parts{[&app] { return commands::current_backend(app); }, zone, s.cloud, s.featured,
                                       s.tray};
  s.tray_meeting = std::make_shared<tray_meeting::TrayMeetingManager>(std::move(parts));
}

// The notification channel and the prompts' slots; all left out when the channel's
// addresses are refused.
void build_meeting_services(host::App& app, commands::Services& s) {
  auto options = meeting_notifications::default_channel_options();
  if (!options) return log_line("meeting-notifications: " + options.error());
  s.prompt_decision = std::make_shared<meeting_notifications::MeetingPromptDecision>();
  s.notifications =
      std::make_shared<meeting_notifications::NotificationManager>(std::move(*options), app.clock(), s.cloud);
  s.pending_prep = std::make_shared<meeting_notifications::PendingMeetingPrep>();
}

// What the meeting-start prompt uses of the shell.
meeting_notifications::MeetingStartDeps meeting_start_deps(host::App& app, const commands::Services& s) {
  meeting_notifications::MeetingStartDeps deps;
  deps.service = s.cloud;
  deps.decision = s.prompt_decision;
  deps.current_backend = [&app] { return commands::current_backend(app); };
  deps.local_models_ready = [store = s.store] { return model_manager::local_models_ready(store->data_root_dir()); };
  deps.recording_active = [state = s.recording] { return state->is_active(); };
  deps.show_model_prompt = [&app] { commands::post_model_prompt(app); };
  deps.open_automatic_recorder = [&app, &s] { commands::post_automatic_recording(app, s); };
  return deps;
}

// The microphone monitor's state, reading the recording state and the settings of `app`.
// Its meeting-start action is the meeting-start prompt.
std::shared_ptr<mic_monitor::MicMonitorManager> make_mic_monitor_manager(host::App& app, const commands::Services& s) {
  mic_monitor::MicMonitorDeps deps;
  deps.sessions = audio::make_pulse_capture_sessions(kSoundClientName);
  deps.recording = [state = s.recording] {
    mic_monitor::RecordingActivity activity;
    auto open = state->active_recording();
    activity.active = open.has_value();
    activity.auto_started = open.value_or(false);
    return activity;
  };
  deps.auto_record_enabled = [&app] { return mic_monitor::read_auto_record_enabled(app.stores()); };
  deps.meeting_start = std::make_shared<meeting_notifications::MeetingStartPrompt>(app, meeting_start_deps(app, s));
  deps.emit = [&app](const std::string& event, json::Value payload) { app.emit(event, std::move(payload)); };
  return std::make_shared<mic_monitor::MicMonitorManager>(std::move(deps));
}

}  // namespace

Status build_services(host::App& app, commands::Services& services) {
  build_recording_services(app, services);
  auto cloud_options = cloud::default_cloud_options();
  if (!cloud_options) return fail(cloud_options.error());
  services.cloud = std::make_shared<cloud::CloudService>(std::move(*cloud_options), app.stores(), app.clock());
  build_tray_services(app, services);
  build_meeting_services(app, services);
  services.mic_monitor = make_mic_monitor_manager(app, services);
  services.updates = update_manager::load_update_manager(app.stores());
  return ok();
}

}  // namespace vorn
