/*
 * Wires the program's long-lived services together, giving each constructor the references and
 * closures it needs. The default parts, or a test's own, go through build_earlier, which makes the
 * services that others depend on; the private constructor then copies those references into the
 * Services base and adds the rest, the microphone monitor among them. Services share one another
 * through SharedRef, but the closures hold `app` and the structure itself by plain reference. Both
 * must therefore stay at their address for as long as a closure can run.
 */
#include "src/main/build_services.h"

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "config/windows.h"
#include "src/audio/pulse/pulse_audio.h"
#include "src/cloud/service.h"
#include "src/core/clock.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/meeting_notifications/control.h"
#include "src/meeting_notifications/inbox.h"
#include "src/meeting_notifications/meeting_start.h"
#include "src/mic_capture/recording_capture.h"
#include "src/mic_monitor/mic_monitor.h"
#include "src/model_manager/download/download_commands.h"
#include "src/model_manager/readiness.h"
#include "src/recording_state/recording_state.h"
#include "src/system_audio/loopback_lead_in_source.h"
#include "src/system_audio/system_audio_capture.h"
#include "src/transcribe/transcriber.h"
#include "src/tray/featured_meeting.h"
#include "src/tray/tray.h"
#include "src/tray_meeting/tracker.h"
#include "src/ui_flows/backend_choice.h"
#include "src/ui_flows/capture_flows.h"
#include "src/ui_flows/posted_window_work.h"
#include "src/ui_flows/recorder_drafts.h"
#include "src/ui_flows/windows.h"
#include "src/update_manager/manager.h"
#include "src/vault/recording_store.h"

namespace vorn {

namespace {

// The one client name given to all three sound sources below.
constexpr const char* kSoundClientName = "vorn";

// The store and the local transcription over it, the model downloads and system audio.
struct RecordingServices {
  SharedRef<vault::RecordingStore> store;
  SharedRef<transcribe::Transcriber> transcriber;
  SharedRef<model_download::ModelDownloads> downloads;
  SharedRef<system_audio::SystemAudioCapture> system_audio;
  SharedRef<mic_capture::RecordingCapture> recording_capture;
};

// Takes over the sources and the hook by value and moves them into the services. The store comes
// first because the transcriber and the downloads are built over it.
RecordingServices build_recording_services(host::App& app, std::shared_ptr<audio::LoopbackSource> loopback,
                                           std::shared_ptr<audio::MicrophoneSource> microphone,
                                           storage::Environment::WriteHook write_hook) {
  storage::Environment env = storage::Environment::process();
  // An empty hook is skipped, so the environment is then used just as the process gives it.
  if (write_hook) env = env.with_write_hook(std::move(write_hook));
  auto store = make_shared_ref<vault::RecordingStore>(std::move(env));
  auto transcriber = make_shared_ref<transcribe::Transcriber>(*store, app.runtime(), app.clock());
  // The first closure asks the store for its data root at each call, so no path is fixed here, and
  // its copy of the reference keeps the store alive.
  auto downloads = make_shared_ref<model_download::ModelDownloads>(
      app.runtime(), app.clock(), [store] { return store->data_root_dir(); },
      [&app](const std::string& event, json::Value payload) { app.emit(event, std::move(payload)); });
  // The recording reads the system sound as the page command's capture streams it (16 kHz mono).
  auto system_source = std::make_shared<system_audio::LoopbackLeadInSource>(loopback);
  // Gives up the loopback pointer, so the lead-in source above must take its copy first; in the
  // other order it could receive a null pointer. Both then read from the same loopback object.
  auto capture = make_shared_ref<system_audio::SystemAudioCapture>(std::move(loopback), app.runtime().tasks());
  mic_capture::RecordingCapture::Options options;
  options.system = {system_audio::kStreamedSampleRate, 640};
  auto recording_capture = make_shared_ref<mic_capture::RecordingCapture>(
      std::move(microphone), std::move(system_source), app.runtime().tasks(), options);
  return {store, transcriber, downloads, capture, recording_capture};
}

// The recording state, the featured meeting, the tray over both and the tracker behind it.
struct TrayServices {
  SharedRef<recording_state::RecordingState> recording;
  SharedRef<tray::FeaturedMeetingState> featured;
  SharedRef<tray::TrayIcon> tray;
  SharedRef<tray_meeting::TrayMeetingManager> tray_meeting;
};

// The recording and featured states are made first because the tray takes both. The tracker comes
// last, as it takes the tray and the same featured state.
TrayServices build_tray_services(host::App& app, const SharedRef<cloud::CloudService>& cloud,
                                 const ServiceParts& parts) {
  auto recording = make_shared_ref<recording_state::RecordingState>();
  auto featured = make_shared_ref<tray::FeaturedMeetingState>();
  auto tray = make_shared_ref<tray::TrayIcon>(app, recording, featured, parts.texts);
  // The backend is asked for through a closure, so a switch made while the program runs is seen at
  // the next call. The zone pointer is dereferenced without a check and must not be null.
  tray_meeting::TrayMeetingParts tracker{[&app] { return ui_flows::current_backend(app); }, *parts.zone, cloud,
                                         featured, tray};
  return {recording, featured, tray, make_shared_ref<tray_meeting::TrayMeetingManager>(std::move(tracker))};
}

// The channel's task, or no channel when its addresses are refused.
SharedRef<meeting_notifications::NotificationChannel> build_notification_channel(
    host::App& app, Result<meeting_notifications::ChannelOptions> options,
    const SharedRef<cloud::CloudService>& cloud) {
  using namespace meeting_notifications;
  // Refused options are logged and do not stop the start: an object without a channel takes the
  // place, so the caller gets a usable reference either way.
  if (!options) {
    log_line("meeting-notifications: " + options.error());
    return make_shared_ref<NoNotificationChannel>();
  }
  // The manager's only reference is moved into the task, so the two live and end together.
  auto manager = make_shared_ref<NotificationManager>(std::move(*options), app.clock(), cloud);
  return make_shared_ref<NotificationTask>(std::move(manager));
}

// What the meeting-start prompt uses of the shell. It opens the recorder over `services`,
// the structure being built, which is whole before the UI loop runs.
meeting_notifications::MeetingStartDeps meeting_start_deps(
    host::App& app, const SharedRef<vault::RecordingStore>& store, const SharedRef<cloud::CloudService>& cloud,
    const SharedRef<meeting_notifications::MeetingPromptDecision>& decision,
    const SharedRef<recording_state::RecordingState>& recording, const Services& services) {
  // The store and the recording state are captured as shared references, `app` and `services` as
  // plain ones. Nothing is read from `services` here, since it is still being filled; it is first
  // used when the recorder closure runs.
  return meeting_notifications::MeetingStartDeps{
      .service = cloud,
      .decision = decision,
      .current_backend = [&app] { return ui_flows::current_backend(app); },
      .local_models_ready = [store] { return model_manager::local_models_ready(store->data_root_dir()); },
      .recording_active = [recording] { return recording->is_active(); },
      .show_model_prompt = [&app] { ui_flows::post_model_prompt(app); },
      .open_automatic_recorder = [&app, &services] { ui_flows::post_automatic_recording(app, services); },
  };
}

// The microphone monitor's state, reading the recording state and the settings of `app`.
// Its meeting-start action is the meeting-start prompt.
SharedRef<mic_monitor::MicMonitorManager> make_mic_monitor_manager(
    host::App& app, SharedRef<audio::CaptureSessions> sessions, const SharedRef<recording_state::RecordingState>& state,
    meeting_notifications::MeetingStartDeps start) {
  // The closures read the recording state and the auto-record setting anew at each call, so a
  // change reaches the monitor without building it again. The prompt takes over `start` and
  // becomes the monitor's meeting-start action.
  mic_monitor::MicMonitorDeps deps{
      .sessions = std::move(sessions),
      .recording = [state] { return mic_monitor::RecordingActivity{.active = state->active_recording().has_value()}; },
      .auto_record_enabled = [&app] { return mic_monitor::read_auto_record_enabled(app.stores()); },
      .meeting_start = make_shared_ref<meeting_notifications::MeetingStartPrompt>(app, std::move(start)),
      .emit = [&app](const std::string& event, json::Value payload) { app.emit(event, std::move(payload)); },
  };
  return make_shared_ref<mic_monitor::MicMonitorManager>(std::move(deps));
}

}  // namespace

// The cloud options are checked before any sound source is made, and their error is the only one
// returned. The channel's result is stored even when refused; build_notification_channel deals
// with it later.
Result<ServiceParts> default_service_parts() {
  auto cloud_options = cloud::default_cloud_options();
  if (!cloud_options) return fail(cloud_options.error());
  const date::time_zone& zone = tray_meeting::local_time_zone();
  return ServiceParts{
      .loopback = audio::make_pulse_loopback_source(kSoundClientName),
      .capture_sessions = audio::make_pulse_capture_sessions(kSoundClientName),
      .microphone = audio::make_pulse_microphone_source(kSoundClientName),
      .cloud = std::move(*cloud_options),
      .channel = meeting_notifications::default_channel_options(),
      .zone = &zone,
      .texts = std::make_shared<const tray::FeaturedMeetingTexts>(tray_meeting::featured_meeting_texts(zone))};
}

// What is built before the structure itself, in the order of its members.
struct ProgramServices::Earlier {
  RecordingServices recordings;
  SharedRef<cloud::CloudService> cloud;
  TrayServices trays;
  SharedRef<meeting_notifications::MeetingPromptDecision> decision;
  SharedRef<meeting_notifications::NotificationChannel> notifications;
  SharedRef<audio::CaptureSessions> sessions;  // what the microphone monitor is built over
};

// Owns `parts` and empties it step by step, so the order of the moves matters. The cloud service
// is built before the trays and the channel because both take it.
ProgramServices::Earlier ProgramServices::build_earlier(host::App& app, ServiceParts parts) {
  RecordingServices recordings = build_recording_services(app, std::move(parts.loopback), std::move(parts.microphone),
                                                          std::move(parts.store_write_hook));
  auto cloud = make_shared_ref<cloud::CloudService>(std::move(parts.cloud), app.stores(), app.clock());
  // `parts` is already partly moved from here, which is fine because the tray services read only
  // its zone and texts, and neither has been moved.
  TrayServices trays = build_tray_services(app, cloud, parts);
  auto decision = make_shared_ref<meeting_notifications::MeetingPromptDecision>();
  auto notifications = build_notification_channel(app, std::move(parts.channel), cloud);
  SharedRef<audio::CaptureSessions> sessions(std::move(parts.capture_sessions));
  return Earlier{recordings, cloud, trays, decision, notifications, sessions};
}

// Several members need the same references, so they are built first and handed to the private
// constructor as one value.
ProgramServices::ProgramServices(host::App& app, ServiceParts parts)
    : ProgramServices(app, build_earlier(app, std::move(parts))) {}

// The entries follow the members' declaration order, as designated initializers require, and are
// evaluated in that order. `*this` is passed on while the base is still incomplete, so
// make_mic_monitor_manager and what it calls may keep the reference but must not read through it.
// The tray, the prompt and the monitor all get the same recording state.
ProgramServices::ProgramServices(host::App& app, Earlier e)
    : Services{
          .store = e.recordings.store,
          .transcriber = e.recordings.transcriber,
          .downloads = e.recordings.downloads,
          .system_audio = e.recordings.system_audio,
          .recording_capture = e.recordings.recording_capture,
          .cloud = e.cloud,
          .recording = e.trays.recording,
          .featured = e.trays.featured,
          .tray = e.trays.tray,
          .tray_meeting = e.trays.tray_meeting,
          .prompt_decision = e.decision,
          .notifications = e.notifications,
          .pending_prep = make_shared_ref<meeting_notifications::PendingMeetingPrep>(),
          .mic_monitor = make_mic_monitor_manager(
              app, e.sessions, e.trays.recording,
              meeting_start_deps(app, e.recordings.store, e.cloud, e.decision, e.trays.recording, *this)),
          .updates = SharedRef<update_manager::Manager>(update_manager::load_update_manager(app.stores())),
          .file_work = make_shared_ref<CallOrder>(),
      } {
  // Done in the body because the base is complete only now, so every service can be reached
  // through `*this`.
  ui_flows::connect_recording_capture(app, *this);
  // A recorder page whose process ended: the page loaded in its place continues its recording.
  app.set_page_lost_handler([this](host::App& shell, const std::string& label) {
    // The handler is told of any window's lost page; labels other than the recorder's are ignored.
    if (label == kRecorderWindow.label) ui_flows::on_recorder_page_lost(shell, *this);
  });
}

// Built on the heap so that moving the returned pointer leaves the structure at the address its
// closures hold.
std::unique_ptr<const ProgramServices> build_services(host::App& app, ServiceParts parts) {
  return std::make_unique<const ProgramServices>(app, std::move(parts));
}

// When the default parts fail, it returns before anything is built over `app`, so no handler has
// been installed on it.
Result<std::unique_ptr<const ProgramServices>> build_services(host::App& app) {
  auto parts = default_service_parts();
  if (!parts) return fail(parts.error());
  return build_services(app, std::move(*parts));
}

}  // namespace vorn
