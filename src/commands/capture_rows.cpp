// The rows of audio capture and recording control: the tray's recording state, system
// audio and the microphone monitor.
#include <fmt/format.h>

#include "src/commands/recording_state_commands.h"
#include "src/commands/rows.h"
#include "src/core/log.h"
#include "src/core/page_log.h"
#include "src/core/runtime.h"
#include "src/core/text.h"
#include "src/mic_capture/recording_capture.h"
#include "src/mic_monitor/mic_monitor.h"
#include "src/system_audio/system_audio_capture.h"
#include "src/ui_flows/recorder_drafts.h"

namespace vorn::commands::rows {

namespace {

struct TrayRecordingArgs {
  bool is_recording = false;
  bool is_paused = false;
  static constexpr auto keys() {
    return std::tuple{key("isRecording", &TrayRecordingArgs::is_recording),
                      key("isPaused", &TrayRecordingArgs::is_paused)};
  }
};

struct PageLogArgs {
  std::string level;
  std::string message;
  static constexpr auto keys() {
    return std::tuple{key("level", &PageLogArgs::level), key("message", &PageLogArgs::message)};
  }
};

// Null for a success (its value is not the page's), else the failure.
R null_or_failure(const Result<json::Value>& result) {
  if (!result) return fail(result.error());
  return null_answer();
}

// Every event of these commands goes to every window.
auto emit_to_all(host::App& app) {
  return [&app](const std::string& event, json::Value payload) { app.emit(event, std::move(payload)); };
}

struct CaptureStartArgs {
  std::string mode;
  static constexpr auto keys() { return std::tuple{key("mode", &CaptureStartArgs::mode)}; }
};

struct CaptureStopArgs {
  std::optional<int64_t> capture;
  static constexpr auto keys() { return std::tuple{key("capture", &CaptureStopArgs::capture)}; }
};

// The sources of a capture the page begins itself: those of its mode.
Result<mic_capture::Sources> sources_of(const std::string& mode) {
  if (mode == "mic_and_system") return mic_capture::Sources{true, true};
  if (mode == "mic") return mic_capture::Sources{true, false};
  if (mode == "system") return mic_capture::Sources{false, true};
  return fail(fmt::format("unknown recording mode: {}", mode));
}

json::Value attached_answer(const mic_capture::Attached& attached) {
  json::Value out = json::Value::object();
  out["capture"] = attached.id;
  out["startedAtMs"] = attached.started_at_ms;
  out["microphone"] = attached.sources.microphone;
  out["system"] = attached.sources.system;
  out["from"] = attached.from;
  out["paused"] = attached.paused;
  out["ended"] = attached.ended;
  return out;
}

}  // namespace

std::vector<CommandRow> capture_rows() {
  using enum ReplyKind;
  return {
      task_row<TrayRecordingArgs>("set_tray_recording", kNull,
                                  [](Call& c, TrayRecordingArgs& a) -> awaitable<R> {
                                    set_tray_recording(c.app(), c.services(), a.is_recording, a.is_paused);
                                    co_return null_answer();
                                  }),
      task_row<NoArgs>("get_active_recording_meeting_id", kJson,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         co_return Answer(optional_number(get_active_recording_meeting_id(c.services())));
                       }),
      task_row<NoArgs>("request_microphone_permission", kJson,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         Runtime& runtime = c.app().runtime();
                         auto granted = co_await mic_monitor::request_microphone_permission(runtime);
                         if (!granted) co_return fail(granted.error());
                         co_return Answer(std::move(*granted));
                       }),
      // Both wait (a start for the thread's start-up, up to its 5 s; a stop for a start that
      // holds the slot, and for the thread's end): on a blocking worker, never the UI thread.
      task_row<NoArgs>("start_system_audio_capture", kNull,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         auto& capture = *c.services().system_audio;
                         auto emit = emit_to_all(c.app());
                         auto start = [&] { return system_audio::start_system_audio_capture(capture, emit); };
                         auto started = co_await c.app().runtime().blocking(std::move(start));
                         co_return null_or_failure(started);
                       }),
      task_row<NoArgs>("stop_system_audio_capture", kNull,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         auto& capture = *c.services().system_audio;
                         auto stop = [&] { return system_audio::stop_system_audio_capture(capture); };
                         auto stopped = co_await c.app().runtime().blocking(std::move(stop));
                         co_return null_or_failure(stopped);
                       }),
      // The recorder page attaches to the recording's capture (begun at the click, or now): it may
      // wait for the sound server, on a blocking worker.
      task_row<CaptureStartArgs>("start_recording_capture", kJson,
                                 [](Call& c, CaptureStartArgs& a) -> awaitable<R> {
                                   auto sources = sources_of(a.mode);
                                   if (!sources) co_return fail(sources.error());
                                   auto& capture = *c.services().recording_capture;
                                   auto attach = [&] { return capture.attach_or_start(*sources); };
                                   auto attached = co_await c.app().runtime().blocking(std::move(attach));
                                   if (!attached) co_return fail(attached.error());
                                   co_return Answer(attached_answer(*attached));
                                 }),
      at_once_row<CaptureStopArgs>("stop_recording_capture", kJson,
                                   [](Call& c, CaptureStopArgs& a) -> R {
                                     std::optional<uint64_t> id;
                                     if (a.capture) id = uint64_t(*a.capture);
                                     mic_capture::StreamEnds ends = c.services().recording_capture->stop(id);
                                     json::Value out = json::Value::object();
                                     out["microphone"] = ends.microphone;
                                     out["system"] = ends.system;
                                     return Answer(std::move(out));
                                   }),
      // What a recorder page lost mid-recording had handed over, for the page in its place to
      // continue: its record with the audio as Base64; null for none. Reads files: on a blocking worker.
      task_row<NoArgs>("take_lost_recording", kJson,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         vault::RecordingStore& store = *c.services().store;
                         auto take = [&] {
                           std::optional<ui_flows::LostRecording> lost =
                               ui_flows::take_lost_recording(store, c.app().clock().now());
                           if (!lost) return json::Value(nullptr);
                           json::Value out = lost->record.to_json();
                           out["audio"] = base64_encode(std::span<const uint8_t>(lost->audio));
                           return out;
                         };
                         auto taken = co_await c.app().runtime().blocking(std::move(take));
                         co_return Answer(std::move(taken));
                       }),
      task_row<NoArgs>("sync_auto_record", kNull,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         co_return null_or_failure(mic_monitor::sync_auto_record(*c.services().mic_monitor,
                                                                                 c.app().runtime(), c.app().clock()));
                       }),
      // What the recorder's page knows of its sound (a stretch it could not capture, system audio
      // that never came) belongs in the program's log, which the page's console does not reach in
      // every host. Off the UI thread: a write to a slow standard error must not stall the windows.
      task_row<PageLogArgs>("log_page_message", kNull,
                            [](Call& c, PageLogArgs& a) -> awaitable<R> {
                              if (a.level != "error" && a.level != "warn" && a.level != "info")
                                co_return fail(std::string("the log level is error, warn or info"));
                              log_line(page_log_line(c.window_label(), a.level, a.message));
                              co_return null_answer();
                            }),
      at_once_row<NoArgs>("request_mic_monitor_rearm", kNull,
                          [](Call& c, NoArgs&) -> R {
                            return null_or_failure(mic_monitor::request_mic_monitor_rearm(*c.services().mic_monitor));
                          }),
  };
}

}  // namespace vorn::commands::rows
