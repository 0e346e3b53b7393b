#include "src/ui_flows/windows.h"

#include "src/ui_flows/backend_setting.h"
#include "src/ui_flows/capture_flows.h"
#include "src/ui_flows/recorder_drafts.h"

#include <fmt/format.h>

#include "src/core/clock.h"
#include "src/core/json.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/core/settings_store.h"
#include "src/core/text.h"
#include "src/host/ui_await.h"
#include "src/mic_capture/recording_capture.h"
#include "src/recorder_pill/recorder_pill.h"
#include "src/recording_state/recording_state.h"
#include "src/storage/draft.h"
#include "src/storage/names.h"
#include "src/transcribe/transcriber.h"
#include "src/tray/tray.h"
#include "src/vault/recording_store.h"

namespace vorn::ui_flows {

namespace {

host::WindowOptions centred(const WindowKind& kind, std::string title) {
  host::WindowOptions o;
  o.label = kind.label;
  o.route = kind.route;
  o.title = std::move(title);
  o.inner_size = host::LogicalSize{kind.width, kind.height};
  o.center = true;
  o.skip_taskbar = true;
  return o;
}

// Show, then focus: the first failure is the outcome.
Status show_and_focus(host::Window& window) {
  if (auto shown = window.show(); !shown) return shown;
  return window.set_focus();
}

void register_settings_handler(const std::shared_ptr<host::Window>& window) {
  host::Window* self = window.get();  // the handler lives inside the window it names
  window->on_event([self](host::WindowEvent& event) { on_settings_window_event(*self, event); });
}

}  // namespace

host::WindowOptions main_window_options() {
  host::WindowOptions o;
  o.label = kMainWindow.label;
  o.route = kMainWindow.route;
  o.visible = false;  // never shown: it hosts the page that handles the other windows' syncs
  o.skip_taskbar = true;
  return o;
}

host::WindowOptions settings_window_options(bool visible) {
  host::WindowOptions o = centred(kSettingsWindow, "Vorn Settings");
  o.resizable = false;
  o.visible = visible;
  o.background_color = "#F7F6F4";
  return o;
}

host::WindowOptions library_window_options() {
  host::WindowOptions o = centred(kLibraryWindow, "Meetings");
  o.own_process = true;  // its memory goes back when it closes
  return o;
}

host::WindowOptions meeting_picker_window_options(std::optional<int64_t> default_meeting_id) {
  host::WindowOptions o = centred(kMeetingPickerWindow, "Select a meeting");
  if (default_meeting_id) o.route += fmt::format("?defaultMeetingId={}", *default_meeting_id);
  o.resizable = false;
  return o;
}

host::WindowOptions onboarding_window_options() {
  host::WindowOptions o = centred(kOnboardingWindow, "Welcome to vorn");
  o.resizable = false;
  o.skip_taskbar = false;  // the only window of the program in the taskbar
  return o;
}

host::WindowOptions recorder_window_options(std::string route) {
  host::WindowOptions o;
  o.label = kRecorderWindow.label;
  o.route = std::move(route);
  o.title = "";
  o.inner_size = host::LogicalSize{kRecorderWindow.width, kRecorderWindow.height};
  o.resizable = false;
  o.transparent = true;
  o.decorations = false;
  o.always_on_top = true;
  o.shadow = false;
  o.skip_taskbar = true;
  o.background_throttling = false;  // recording and its timers go on while covered or hidden
  return o;
}

Result<std::string> recorder_route(std::optional<int64_t> meeting_id, const std::optional<std::string>& local_append_id,
                                   bool force_new, bool auto_started, bool show_pill) {
  std::string route = kRecorderWindow.route;
  if (meeting_id) route += fmt::format("?meetingId={}", *meeting_id);
  auto add = [&route](std::string_view key_value) {
    route += route.find('?') == std::string::npos ? '?' : '&';
    route += key_value;
  };
  if (local_append_id) {
    // The id becomes part of a query that the page parses: only a valid recording id,
    // encoded, may go there.
    if (auto valid = storage::validate_recording_id(*local_append_id); !valid) return fail(valid.error());
    add("localAppendId=" + percent_encode(*local_append_id));
  }
  if (force_new) add("forceNew=1");
  if (auto_started) add("auto=1");
  if (!show_pill) add("pillHidden=1");
  return route;
}

Status open_settings_window(host::App& app) {
  if (auto window = app.get_window(kSettingsWindow.label)) {
    (void)window->unminimize();
    return show_and_focus(*window);
  }
  auto built = app.create_window(settings_window_options(true));
  if (!built) return fail(built.error());
  std::shared_ptr<host::Window> window = *built;
  register_settings_handler(window);
  if (auto removed = window->remove_menu(); !removed) {
    (void)window->destroy();  // no close request: the handler would only hide it
    return removed;
  }
  return show_and_focus(*window);
}

Status open_library_window(host::App& app) {
  if (auto window = app.get_window(kLibraryWindow.label)) {
    (void)window->unminimize();
    (void)window->show();
    return window->set_focus();
  }
  auto built = app.create_window(library_window_options());
  if (!built) return fail(built.error());
  return ok();
}

Status open_meeting_picker_window(host::App& app, std::optional<int64_t> default_meeting_id) {
  if (auto window = app.get_window(kMeetingPickerWindow.label)) {
    (void)window->show();
    (void)window->set_focus();
    return ok();
  }
  auto built = app.create_window(meeting_picker_window_options(default_meeting_id));
  if (!built) return fail(built.error());
  return ok();
}

Status open_onboarding_window(host::App& app) {
  if (auto window = app.get_window(kOnboardingWindow.label)) return show_and_focus(*window);
  auto built = app.create_window(onboarding_window_options());
  if (!built) return fail(built.error());
  return ok();
}

namespace {

// The recorder window's recording is over (its page reported its stop) and its finalize has
// made the audio the recording's (nothing of the page's is held as a draft any more): all that
// is left of it is the transcription in the back end.
bool recorder_only_waits_for_its_transcript(const Services& services) {
  return !services.recording->is_active() && services.store->drafts().open_count() == 0 &&
         services.transcriber->saves_past_their_audio() > 0;
}

}  // namespace

namespace {

// What a recorder window is opened for; `capture` names the capture its going ends (the one begun
// for it; the current one when not given).
using RecorderStart = recording_state::RecordingState::WaitingStart;

Status open_recorder_for(host::App& app, const Services& services, const RecorderStart& start);

// The recorder window's page has handed its recording's audio to the finalize, or the bounds
// passed. A page that was still coming up when its Stop came takes its capture when it is up; one
// that does not come up in time has its capture kept by the back end instead. What an old page
// still holds after the bound (a finalize that failed and waits on its ✗) is kept as a draft when
// its window goes.
asio::awaitable<void> wait_for_the_recorder_to_hand_over(host::App& app, const Services& services,
                                                         std::optional<uint64_t> last) {
  storage::DraftBook& drafts = services.store->drafts();
  mic_capture::RecordingCapture& capture = *services.recording_capture;
  std::function<bool()> window_there = [&app] { return app.get_window(kRecorderWindow.label) != nullptr; };
  std::function<bool()> taken = [&capture, last] { return !last || !capture.waits_for_its_page(*last); };
  const std::chrono::milliseconds page_bound{15000};
  const DraftWait page = co_await wait_for_drafts(app, taken, window_there, page_bound);
  if (page == DraftWait::kTimedOut) {
    log_line(fmt::format("recorder: a recording's page did not come up within {} s of the next start",
                         page_bound.count() / 1000));
    auto keep = [&services, backend = current_backend(app), last] {
      return keep_sound_no_page_took(services, backend, last);
    };
    const Status kept = co_await app.runtime().blocking(std::move(keep));
    if (!kept) log_line(fmt::format("recorder: what that recording heard is lost: {}", kept.error()));
    capture.drop(last);
  }
  // Its finalize keeps its audio and lets go of the drafts it handed over: that recording's commit.
  // (Its drafts are no sign: a page sends its first piece seconds after it began.)
  const std::optional<int64_t> started_ms = last ? capture.started_at_ms(*last) : std::nullopt;
  std::function<bool()> handed_over = [&drafts, started_ms] {
    if (!started_ms) return drafts.open_count() == 0;
    return drafts.committed(std::chrono::system_clock::time_point(std::chrono::milliseconds(*started_ms)));
  };
  // A page that came up only after its Stop encodes all of it first.
  const std::chrono::milliseconds bound{10000};
  (void)co_await wait_for_drafts(app, handed_over, window_there, bound);
}

// Starts came while the recorder window still saved the last recording (its Stop came a moment
// ago, or its save failed and its pill shows it): each one's capture runs (or ran) from its click;
// their windows open one after another, each once the one before has handed its audio over, so
// every recording is kept.
asio::awaitable<void> open_waiting_recorders(host::App& app, const Services& services, std::optional<uint64_t> last) {
  for (;;) {
    co_await wait_for_the_recorder_to_hand_over(app, services, last);
    std::optional<RecorderStart> next = services.recording->take_waiting_start();
    if (!next) {
      if (services.recording->end_waiting_starts_if_none()) co_return;
      continue;
    }
    last = next->capture;
    const RecorderStart start = std::move(*next);
    auto open = [&app, &services, &start] {
      if (auto old = app.get_window(kRecorderWindow.label)) (void)old->destroy();
      Status opened = open_recorder_for(app, services, start);
      if (!opened) log_line(fmt::format("recorder: the next recording's window did not open: {}", opened.error()));
      return opened;
    };
    (void)co_await host::on_ui(app, std::move(open));
    if (services.recording->end_waiting_starts_if_none()) co_return;
  }
}

}  // namespace

Status open_recorder_window(host::App& app, const Services& services, std::optional<int64_t> meeting_id,
                            const std::optional<std::string>& local_append_id, bool force_new, bool auto_started) {
  if (auto picker = app.get_window(kMeetingPickerWindow.label)) (void)picker->close();
  RecorderStart start{meeting_id, local_append_id, force_new, auto_started};
  if (auto existing = app.get_window(kRecorderWindow.label)) {
    const bool waiting = services.recording->successor_pending();
    // Its recording goes on (or never got its sound): the start is the user looking for it.
    if ((waiting || services.recording->is_active()) && !services.recording_capture->stopped()) {
      if (!waiting) (void)existing->set_focus();
      return ok();
    }
    if (waiting || !recorder_only_waits_for_its_transcript(services)) {
      // The recording begins at the click, as always; its window follows the old ones' save.
      const std::optional<uint64_t> last = services.recording_capture->current_id();
      begin_recording_capture(app, services);
      start.capture = services.recording_capture->current_id();
      tray::rebuild_tray_menu(*services.tray, true, false);
      if (services.recording->add_waiting_start(std::move(start)))
        app.runtime().spawn(open_waiting_recorders(app, services, last), "recorder-next");
      return ok();
    }
    // The last recording is saved and now only transcribed, which with a real companion
    // takes minutes: its pill goes (the finalize goes on without it, to the transcript, the
    // note and the library's row) and the new recording starts at once.
    (void)existing->destroy();
    if (app.get_window(kRecorderWindow.label)) return ok();
  }
  // The recording begins now, not once the page has come up (a second or more, several on a busy
  // machine): the back end captures from the click and feeds the page everything once it is up.
  begin_recording_capture(app, services);
  return open_recorder_for(app, services, start);
}

namespace {

Status open_recorder_for(host::App& app, const Services& services, const RecorderStart& start) {
  const auto& [meeting_id, local_append_id, force_new, auto_started, begun] = start;
  // The capture begun for this window is the one its going ends.
  const std::optional<uint64_t> capture = begun ? begun : services.recording_capture->current_id();
  bool show = recorder_pill::pill_should_show(app);
  auto route = recorder_route(meeting_id, local_append_id, force_new, auto_started, show);
  if (!route) {
    services.recording_capture->drop(capture);
    return fail(route.error());
  }
  auto built = app.create_window(recorder_window_options(std::move(*route)));
  if (!built) {
    services.recording_capture->drop(capture);
    return fail(built.error());
  }
  std::shared_ptr<host::Window> window = *built;
  if (auto removed = window->remove_menu(); !removed) {
    services.recording_capture->drop(capture);
    (void)window->close();
    return fail(fmt::format("failed to remove waveform window menu: {}", removed.error()));
  }
  if (show) recorder_pill::place_recorder_pill(app, *window);
  services.recording->begin(auto_started, meeting_id);
  app.emit(kRecordingStateEvent, true);
  window->on_event([&app, &services, capture](host::WindowEvent& event) {
    on_recorder_window_event(app, services, event, capture);
  });
  // A window that opens after others saved: the tray is about the latest recording, which may
  // have been stopped already.
  const bool recording = !begun || services.recording_capture->running();
  tray::rebuild_tray_menu(*services.tray, recording, recording && services.recording_capture->paused());
  recorder_pill::spawn_pill_watcher(app, services.recording);
  json::Value started = json::Value::object();
  started["meetingId"] = meeting_id ? json::Value(*meeting_id) : json::Value(nullptr);
  app.emit(kRecordingStartedEvent, std::move(started));
  return ok();
}

}  // namespace

void show_model_prompt(host::App& app) {
  log_open_failure("settings", open_settings_window(app));
  app.emit(kShowModelPromptEvent, nullptr);
}

void log_open_failure(std::string_view what, const Status& opened) {
  if (!opened) log_line(fmt::format("failed to open the {} window: {}", what, opened.error()));
}

void on_settings_window_event(host::Window& window, host::WindowEvent& event) {
  if (event.kind != host::WindowEvent::Kind::kCloseRequested) return;
  event.prevent_close = true;
  (void)window.hide();
}

namespace {

// A recorder window whose page ended after it had reported its stop: its audio went to a
// finalize, which holds the draft until it commits. The window goes once nothing is held;
// a finalize that never came (the page ended before it could send it) leaves the draft to
// the next start, and the window stays.
asio::awaitable<void> close_recorder_after_its_finalize(host::App& app, const Services& services,
                                                        std::weak_ptr<host::Window> window) {
  storage::DraftBook& drafts = services.store->drafts();
  std::function<bool()> committed = [&drafts] { return drafts.open_count() == 0; };
  std::function<bool()> window_there = [window] { return !window.expired(); };
  const DraftWait waited = co_await wait_for_drafts(app, committed, window_there, kRecordingQuitBound);
  if (waited == DraftWait::kGivenUp) co_return;
  if (waited == DraftWait::kTimedOut) {
    log_line("recorder: the recorder's page ended before its finalize; its draft is kept for the next start");
    co_return;
  }
  app.run_on_ui([window] {
    if (auto still = window.lock()) (void)still->destroy();
  });
}

// The recorder's page ended and none came in its place (its browser tab closed). A page that
// never reported its stop ended mid-recording: it is gone as a lost page is (the capture it
// started is released), and its window goes, which keeps what it handed over and turns the
// tray back to idle. A page that had reported its stop leaves its window to its finalize.
void end_recorder_without_page(host::App& app, const Services& services) {
  std::shared_ptr<host::Window> window = app.get_window(kRecorderWindow.label);
  if (!window) return;
  if (!services.recording->is_active()) {
    app.runtime().spawn(close_recorder_after_its_finalize(app, services, window), "recorder-end");
    return;
  }
  log_line("recorder: the recorder's page ended while recording; what it handed over is kept");
  release_capture_of_ended_recorder(app, services.system_audio);
  (void)window->destroy();
}

}  // namespace

void on_recorder_window_event(host::App& app, const Services& services, host::WindowEvent& event,
                              std::optional<uint64_t> capture) {
  if (event.kind == host::WindowEvent::Kind::kPageEnded) return end_recorder_without_page(app, services);
  if (event.kind != host::WindowEvent::Kind::kDestroyed) return;
  // No capture runs without its recorder (but the next recording's, begun while this one saved):
  // what its page did not take was handed over or is lost with the page.
  if (capture) services.recording_capture->drop(*capture);
  // Cleared first: a window that hears the event and asks reads the cleared state.
  services.recording->clear();
  app.emit(kRecordingStateEvent, false);
  // A page that ends without reporting it would otherwise leave the tray on the
  // recording menu, which has no way to quit.
  tray::rebuild_tray_menu(*services.tray, false, false);
  // A window that went while its page was recording leaves the audio handed over so far.
  keep_drafts_of_ended_recorder(app, services.store);
}

void on_main_window_event(const Services& services, host::WindowEvent& event) {
  if (event.kind != host::WindowEvent::Kind::kThemeChanged) return;
  tray::set_tray_icon_for_theme(*services.tray, event.theme == host::Theme::kDark);
}

}  // namespace vorn::ui_flows
