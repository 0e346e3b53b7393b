// The rows of audio capture and recording control: the tray's recording state, system
// audio and the microphone monitor.
#include "src/commands/recording_state_commands.h"
#include "src/commands/rows.h"
#include "src/core/runtime.h"
#include "src/mic_monitor/mic_monitor.h"
#include "src/system_audio/system_audio_capture.h"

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

// Null for a success (its value is not the page's), else the failure.
R null_or_failure(const Result<json::Value>& result) {
  if (!result) return fail(result.error());
  return null_answer();
}

// Every event of these commands goes to every window.
auto emit_to_all(host::App& app) {
  return [&app](const std::string& event, json::Value payload) { app.emit(event, std::move(payload)); };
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
      task_row<NoArgs>("sync_auto_record", kNull,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         co_return null_or_failure(mic_monitor::sync_auto_record(*c.services().mic_monitor,
                                                                                 c.app().runtime(), c.app().clock()));
                       }),
      at_once_row<NoArgs>("request_mic_monitor_rearm", kNull,
                          [](Call& c, NoArgs&) -> R {
                            return null_or_failure(mic_monitor::request_mic_monitor_rearm(*c.services().mic_monitor));
                          }),
  };
}

}  // namespace vorn::commands::rows
