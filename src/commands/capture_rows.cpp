// The rows of audio capture and recording control: the tray's recording state, system
// audio and the microphone monitor.
#include "src/commands/recording_state_commands.h"
#include "src/commands/rows.h"
#include "src/core/log.h"
#include "src/core/page_log.h"
#include "src/core/runtime.h"
#include "src/core/text.h"
#include "src/mic_capture/lead_in.h"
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

// What the back end heard of the microphone before the page's capture: its samples as Base64 of
// mono signed 16-bit little-endian PCM, their rate and the wall time of the first; null for none.
json::Value lead_in_answer(const std::optional<mic_capture::LeadIn>& heard) {
  if (!heard) return json::Value(nullptr);
  std::vector<uint8_t> bytes(heard->samples.size() * 2);
  for (size_t i = 0; i < heard->samples.size(); ++i) {
    auto sample = static_cast<uint16_t>(heard->samples[i]);
    bytes[2 * i] = static_cast<uint8_t>(sample & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>(sample >> 8);
  }
  json::Value out = json::Value::object();
  out["pcm"] = base64_encode(std::span<const uint8_t>(bytes));
  out["sampleRate"] = heard->sample_rate;
  out["startedAtMs"] = heard->started_at_ms;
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
      // Waits (bounded) for the capture's last read: on a blocking worker.
      task_row<NoArgs>("take_microphone_lead_in", kJson,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         auto& lead_in = *c.services().lead_in;
                         auto take = [&] { return lead_in_answer(lead_in.take()); };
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
