/*
 * Builds the application's shared objects and hands them to the App's managed state, where other
 * code looks them up by type. register_application_services works in dependency order: the
 * recording store comes first because the transcriber is built over it, and the cloud service
 * comes last because its options are the one step that can fail. make_mic_monitor_manager gives
 * its manager to the caller and registers nothing. The closures made here capture the App by
 * reference, so the App must outlive the objects that hold them.
 */
#include "src/commands/services.h"

#include <fmt/format.h>

#include "src/audio/pulse/pulse_audio.h"
#include "src/cloud/service.h"
#include "src/core/clock.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/commands/backend.h"
#include "src/commands/ui_closures.h"
#include "src/meeting_notifications/meeting_start.h"
#include "src/mic_monitor/mic_monitor.h"
#include "src/model_manager/readiness.h"
#include "src/model_manager/download/download_commands.h"
#include "src/recording_state/recording_state.h"
#include "src/system_audio/system_audio_capture.h"
#include "src/transcribe/transcriber.h"
#include "src/vault/recording_store.h"

namespace vorn::commands {

namespace {

constexpr const char* kSoundClientName = "vorn";

// What the meeting-start prompt uses of the shell.
meeting_notifications::MeetingStartDeps meeting_start_deps(host::App& app) {
  meeting_notifications::MeetingStartDeps deps;
  deps.current_backend = [&app] { return current_backend(app); };
  deps.local_models_ready = [] { return model_manager::local_models_ready(data_root()); };
  // Looks the state up on each call instead of capturing it, so a recording state registered after
  // this closure was built is still seen. While none is registered the answer is false.
  deps.recording_active = [&app] {
    auto state = app.state<recording_state::RecordingState>();
    return state && state->is_active();
  };
  deps.show_model_prompt = [&app] { post_model_prompt(app); };
  deps.open_automatic_recorder = [&app] { post_automatic_recording(app); };
  return deps;
}

}  // namespace

Status register_application_services(host::App& app) {
  auto store = std::make_shared<vault::RecordingStore>(storage::Environment::process());
  app.manage(store);
  app.manage(std::make_shared<transcribe::Transcriber>(*store, app.runtime(), app.clock()));
  app.manage(std::make_shared<model_download::ModelDownloads>(
      app.runtime(), app.clock(), [] { return data_root(); },
      [&app](const std::string& event, json::Value payload) { app.emit(event, std::move(payload)); }));
  app.manage(std::make_shared<system_audio::SystemAudioCapture>(audio::make_pulse_loopback_source(kSoundClientName)));
  // A recorder page whose process ended leaves the system-audio capture it started; the page
  // that is loaded in its place starts one of its own and would be refused while it runs.
  app.set_page_lost_handler([](host::App& lost_in, const std::string& label) {
    if (label != "waveform") return;
    auto capture = lost_in.state<system_audio::SystemAudioCapture>();
    if (!capture || !capture->running()) return;
    // The page that started the capture is gone, so a failed stop has nobody to answer to and goes
    // to the log.
    if (auto stopped = system_audio::stop_system_audio_capture(*capture); !stopped)
      log_line(fmt::format("system audio: {}", stopped.error()));
  });
  auto cloud_options = cloud::default_cloud_options();
  // Returning here undoes none of the registrations above: the caller gets the error while the
  // store, the transcriber, the downloads and the system audio stay registered.
  if (!cloud_options) return fail(cloud_options.error());
  app.manage(std::make_shared<cloud::CloudService>(std::move(*cloud_options), app.stores(), app.clock()));
  return ok();
}

std::shared_ptr<mic_monitor::MicMonitorManager> make_mic_monitor_manager(host::App& app) {
  mic_monitor::MicMonitorDeps deps;
  deps.sessions = audio::make_pulse_capture_sessions(kSoundClientName);
  deps.recording = [&app] {
    mic_monitor::RecordingActivity activity;
    if (auto state = app.state<recording_state::RecordingState>()) {
      // The optional carries two facts: whether it holds a value tells that a recording is open,
      // and the value tells whether it was started automatically. An open manual recording gives
      // active true and auto_started false; with none open both are false.
      auto open = state->active_recording();
      activity.active = open.has_value();
      activity.auto_started = open.value_or(false);
    }
    return activity;
  };
  deps.auto_record_enabled = [&app] { return mic_monitor::read_auto_record_enabled(app.stores()); };
  deps.meeting_start = std::make_shared<meeting_notifications::MeetingStartPrompt>(app, meeting_start_deps(app));
  deps.emit = [&app](const std::string& event, json::Value payload) { app.emit(event, std::move(payload)); };
  return std::make_shared<mic_monitor::MicMonitorManager>(std::move(deps));
}

}  // namespace vorn::commands
