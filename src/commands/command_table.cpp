// The table of the page's 73 commands. Each row: name, injected value, arguments in the
// order they are read (key and kind), reply kind, run mode, and the body. A row without a
// body waits for the module named in `waiting_for` and answers "Command {} not found"
// until that module is wired here (one line: give the row its body).
#include <boost/asio/awaitable.hpp>

#include "src/commands/backend.h"
#include "src/commands/capabilities.h"
#include "src/commands/dispatcher.h"
#include "src/commands/flows.h"
#include "src/commands/recording_commands.h"
#include "src/commands/windows.h"
#include "src/host/ui_await.h"
#include "src/mic_capture/mic_capture.h"
#include "src/model_manager/readiness.h"

namespace vorn::commands {

namespace {

using boost::asio::awaitable;
using R = Result<Answer>;

constexpr ArgSpec text(std::string_view key) { return {key, ArgKind::Text}; }
constexpr ArgSpec boolean(std::string_view key) { return {key, ArgKind::Boolean}; }
constexpr ArgSpec u64(std::string_view key) { return {key, ArgKind::U64}; }
constexpr ArgSpec opt_i64(std::string_view key) { return {key, ArgKind::OptI64}; }
constexpr ArgSpec opt_text(std::string_view key) { return {key, ArgKind::OptText}; }
constexpr ArgSpec opt_bool(std::string_view key) { return {key, ArgKind::OptBool}; }
constexpr ArgSpec opt_json(std::string_view key) { return {key, ArgKind::OptJson}; }
constexpr ArgSpec bytes(std::string_view key) { return {key, ArgKind::ByteArray}; }
constexpr ArgSpec text_list(std::string_view key) { return {key, ArgKind::TextList}; }
constexpr ArgSpec text_map(std::string_view key) { return {key, ArgKind::TextMap}; }
constexpr ArgSpec record(std::string_view key, RecordReader reader) { return {key, ArgKind::Record, reader}; }
// Records whose reader belongs to a module not wired yet.
constexpr ArgSpec record_waiting(std::string_view key) { return {key, ArgKind::Record, nullptr}; }

// An opener of windows.h as a task body: it runs on the UI thread and the task awaits it.
template <Status (*Opener)(host::App&)>
awaitable<R> open_window(Call& c) {
  co_return answer_of(co_await host::on_ui(c.app(), [&c] { return Opener(c.app()); }));
}

json::Value optional_number(std::optional<int64_t> value) { return value ? json::Value(*value) : json::Value(nullptr); }

std::vector<CommandSpec> build_table() {
  using enum Gets;
  using enum Runs;
  constexpr ReplyKind Null = ReplyKind::Null, Json = ReplyKind::Json, Bytes = ReplyKind::Bytes;
  return {
      // ---- application shell ----
      {.name = "create_onboarding_window", .gets = Handle, .reply = Null, .runs = Task,
       .task = &open_window<open_onboarding_window>},
      {.name = "create_settings_window", .gets = Handle, .reply = Null, .runs = Task,
       .task = &open_window<open_settings_window>},
      {.name = "create_library_window", .gets = Handle, .reply = Null, .runs = Task,
       .task = &open_window<open_library_window>},
      {.name = "open_meeting_picker", .gets = Handle, .args = {opt_i64("defaultMeetingId")}, .reply = Null,
       .runs = Task,
       .task = [](Call& c) -> awaitable<R> { co_return answer_of(co_await open_meeting_picker_flow(c.app(), c.opt_i64(0))); }},
      {.name = "start_recording_window", .gets = Handle,
       .args = {opt_i64("meetingId"), opt_text("localAppendId"), opt_bool("forceNew")}, .reply = Null, .runs = Task,
       .task = [](Call& c) -> awaitable<R> {
         co_return answer_of(co_await start_recording_flow(c.app(), c.opt_i64(0), c.opt_text(1), c.opt_bool(2)));
       }},
      {.name = "platform_capabilities", .reply = Json, .runs = AtOnce,
       .at_once = [](Call&) -> R { return Answer(platform_capabilities()); }},
      {.name = "auto_record_supported", .reply = Json, .runs = AtOnce,
       .at_once = [](Call&) -> R { return Answer(json::Value(true)); }},
      {.name = "check_microphone_permission", .reply = Json, .runs = AtOnce,
       .at_once = [](Call&) -> R { return Answer(json::Value(mic_capture::check_microphone_permission())); }},
      {.name = "check_screen_capture_permission", .reply = Json, .runs = AtOnce,
       .at_once = [](Call&) -> R { return Answer(json::Value(true)); }},
      {.name = "request_screen_capture_permission", .reply = Json, .runs = AtOnce,
       .at_once = [](Call&) -> R { return Answer(json::Value(true)); }},
      {.name = "share_text_native", .args = {text("text"), record("anchor", &read_share_anchor)}, .reply = Null,
       .runs = AtOnce, .at_once = [](Call&) -> R { return fail(kNativeShareUnsupported); }},
      {.name = "start_microphone_capture", .gets = Handle, .reply = Null, .runs = AtOnce,
       .at_once = [](Call&) -> R { return answer_of(mic_capture::start_microphone_capture()); }},
      {.name = "stop_microphone_capture", .reply = Null, .runs = AtOnce,
       .at_once = [](Call&) -> R { return answer_of(mic_capture::stop_microphone_capture()); }},

      // ---- recordings store ----
      {.name = "get_vault_dir", .reply = Json, .runs = AtOnce, .waiting_for = "vault"},
      {.name = "set_vault_dir", .gets = Handle, .args = {text("path")}, .reply = Null, .runs = AtOnce,
       .waiting_for = "vault"},
      {.name = "list_local_recordings", .reply = Json, .runs = AtOnce, .waiting_for = "storage commands"},
      {.name = "local_recording_status", .args = {text("id")}, .reply = Json, .runs = AtOnce,
       .waiting_for = "storage commands"},
      {.name = "rename_local_recording", .args = {text("id"), text("title")}, .reply = Null, .runs = AtOnce,
       .waiting_for = "storage commands"},
      {.name = "read_recording_file", .args = {text("id"), text("kind")}, .reply = Json, .runs = AtOnce,
       .waiting_for = "storage commands"},
      {.name = "open_recording_file", .gets = Handle, .args = {text("id"), text("kind")}, .reply = Null,
       .runs = AtOnce, .waiting_for = "storage commands"},
      {.name = "read_recording_audio", .args = {text("id")}, .reply = Bytes, .runs = AtOnce,
       .waiting_for = "storage commands"},
      {.name = "read_recording_note", .args = {text("id")}, .reply = Json, .runs = AtOnce,
       .waiting_for = "storage commands"},
      {.name = "write_recording_note", .args = {text("id"), text("markdown")}, .reply = Null, .runs = AtOnce,
       .waiting_for = "storage commands"},
      {.name = "read_recording_note_title", .args = {text("id")}, .reply = Json, .runs = AtOnce,
       .waiting_for = "storage commands"},
      {.name = "write_recording_note_title", .args = {text("id"), text("title")}, .reply = Null, .runs = AtOnce,
       .waiting_for = "storage commands"},
      {.name = "buffer_pending_audio", .args = {bytes("audio"), record_waiting("meta")}, .reply = Json,
       .runs = AtOnce, .waiting_for = "storage pending uploads"},
      {.name = "list_pending_uploads", .reply = Json, .runs = AtOnce, .waiting_for = "storage pending uploads"},
      {.name = "combine_pending_audio", .args = {text_list("createdAtKeys")}, .reply = Bytes, .runs = AtOnce,
       .waiting_for = "storage pending uploads"},
      {.name = "discard_pending_audio", .args = {text("createdAt")}, .reply = Null, .runs = AtOnce,
       .waiting_for = "storage pending uploads"},
      {.name = "reveal_pending_upload", .gets = Handle, .args = {text("createdAt")}, .reply = Null, .runs = AtOnce,
       .waiting_for = "storage pending uploads"},

      // ---- audio capture and recording control ----
      {.name = "set_tray_recording", .gets = Handle, .args = {boolean("isRecording"), boolean("isPaused")},
       .reply = Null, .runs = Task,
       .task = [](Call& c) -> awaitable<R> {
         set_tray_recording(c.app(), c.boolean(0), c.boolean(1));
         co_return null_answer();
       }},
      {.name = "get_active_recording_meeting_id", .gets = Handle, .reply = Json, .runs = Task,
       .task = [](Call& c) -> awaitable<R> {
         co_return Answer(optional_number(get_active_recording_meeting_id(c.app())));
       }},
      {.name = "request_microphone_permission", .reply = Json, .runs = Task, .waiting_for = "mic_monitor"},
      {.name = "start_system_audio_capture", .gets = Handle, .reply = Null, .runs = AtOnce,
       .waiting_for = "system_audio"},
      {.name = "stop_system_audio_capture", .reply = Null, .runs = AtOnce, .waiting_for = "system_audio"},
      {.name = "sync_auto_record", .gets = Handle, .reply = Null, .runs = Task, .waiting_for = "mic_monitor"},
      {.name = "request_mic_monitor_rearm", .gets = Handle, .reply = Null, .runs = AtOnce,
       .waiting_for = "mic_monitor"},

      // ---- local transcription and models ----
      {.name = "local_finalize_recording", .args = {bytes("audio"), text("title"), text("createdAt"),
                                                    u64("durationSeconds"), opt_text("appendTo"), opt_bool("forceNew")},
       .reply = Json, .runs = Task, .waiting_for = "transcribe"},
      {.name = "retry_local_transcription", .args = {text("id")}, .reply = Json, .runs = Task,
       .waiting_for = "transcribe"},
      {.name = "local_recording_id_for_start", .args = {text("createdAt"), opt_bool("forceNew")}, .reply = Json,
       .runs = Task, .waiting_for = "transcribe"},
      {.name = "retry_local_notes", .args = {text("id")}, .reply = Null, .runs = Task, .waiting_for = "transcribe"},
      {.name = "local_model_status", .reply = Json, .runs = AtOnce,
       .at_once = [](Call&) -> R {
         auto status = model_manager::local_model_status(data_root());
         if (!status) return fail(status.error());
         return Answer(model_manager::to_json(*status));
       }},
      {.name = "download_local_stt", .gets = Handle, .reply = Null, .runs = Task, .waiting_for = "model downloads"},
      {.name = "download_local_llm", .gets = Handle, .reply = Null, .runs = Task, .waiting_for = "model downloads"},

      // ---- cloud service client and sign-in ----
      {.name = "sign_out", .gets = Handle, .reply = Null, .runs = Task, .waiting_for = "cloud"},
      {.name = "check_session", .gets = Handle, .reply = Json, .runs = Task, .waiting_for = "cloud"},
      {.name = "api_request", .gets = Handle, .args = {text("method"), text("path"), opt_json("body")},
       .reply = Json, .runs = Task, .waiting_for = "cloud"},
      {.name = "upload_file", .gets = Handle,
       .args = {text("path"), bytes("fileData"), text("fileName"), text_map("fields")}, .reply = Json,
       .runs = Task, .waiting_for = "cloud"},
      {.name = "put_presigned", .args = {text("url"), bytes("data"), text("contentType")}, .reply = Json,
       .runs = Task, .waiting_for = "cloud"},
      {.name = "fetch_meeting_audio", .gets = Handle, .args = {text("meetingId"), opt_text("transcriptId")},
       .reply = Bytes, .runs = Task, .waiting_for = "cloud"},
      {.name = "google_sign_in", .gets = Window, .reply = Json, .runs = Task, .waiting_for = "cloud sign-in"},
      {.name = "cancel_google_sign_in", .gets = Window, .reply = Null, .runs = Task, .waiting_for = "cloud sign-in"},
      {.name = "get_desktop_config", .reply = Json, .runs = AtOnce, .waiting_for = "cloud"},

      // ---- meetings ----
      {.name = "sync_meeting_notifications", .gets = Handle, .reply = Null, .runs = Task,
       .waiting_for = "meeting_notifications"},
      {.name = "stop_meeting_notifications", .gets = Handle, .reply = Null, .runs = Task,
       .waiting_for = "meeting_notifications"},
      {.name = "sync_tray_meeting", .gets = Handle, .reply = Null, .runs = Task, .waiting_for = "tray_meeting"},
      {.name = "show_silence_prompt", .gets = Handle, .args = {opt_text("subtitle")}, .reply = Null,
       .runs = AtOnce, .waiting_for = "meeting prompts"},
      {.name = "dismiss_silence_prompt", .gets = Handle, .reply = Null, .runs = AtOnce,
       .waiting_for = "meeting prompts"},
      {.name = "resolve_silence_prompt", .gets = Handle, .args = {boolean("stop")}, .reply = Null, .runs = AtOnce,
       .waiting_for = "meeting prompts"},
      {.name = "show_meeting_switch_prompt", .gets = Handle, .args = {opt_text("subtitle")}, .reply = Null,
       .runs = AtOnce, .waiting_for = "meeting prompts"},
      {.name = "dismiss_meeting_switch_prompt", .gets = Handle, .reply = Null, .runs = AtOnce,
       .waiting_for = "meeting prompts"},
      {.name = "resolve_meeting_switch_prompt", .gets = Handle, .args = {boolean("switch")}, .reply = Null,
       .runs = AtOnce, .waiting_for = "meeting prompts"},
      {.name = "resolve_meeting_prompt", .gets = Handle, .args = {boolean("record")}, .reply = Null, .runs = Task,
       .waiting_for = "meeting prompts"},
      {.name = "resize_meeting_prompt", .gets = Handle, .args = {boolean("expanded")}, .reply = Null, .runs = Task,
       .waiting_for = "meeting prompts"},
      {.name = "resize_silence_prompt", .gets = Handle, .args = {boolean("expanded")}, .reply = Null, .runs = Task,
       .waiting_for = "meeting prompts"},
      {.name = "resize_meeting_switch_prompt", .gets = Handle, .args = {boolean("expanded")}, .reply = Null,
       .runs = Task, .waiting_for = "meeting prompts"},
      {.name = "take_pending_meeting_prep", .reply = Json, .runs = AtOnce, .waiting_for = "meeting_notifications"},

      // ---- updates ----
      {.name = "update_check", .gets = Handle, .args = {boolean("force")}, .reply = Null, .runs = Task,
       .waiting_for = "update_manager"},
      {.name = "update_get_state", .gets = Handle, .reply = Json, .runs = AtOnce, .waiting_for = "update_manager"},
      {.name = "update_snooze", .gets = Handle, .reply = Null, .runs = AtOnce, .waiting_for = "update_manager"},
      {.name = "update_skip_version", .gets = Handle, .args = {text("version")}, .reply = Null, .runs = AtOnce,
       .waiting_for = "update_manager"},
      {.name = "update_set_auto_check", .gets = Handle, .args = {boolean("enabled")}, .reply = Null,
       .runs = AtOnce, .waiting_for = "update_manager"},
      {.name = "update_install_and_relaunch", .gets = Handle, .reply = Null, .runs = Task,
       .waiting_for = "update_manager"},
  };
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

}  // namespace vorn::commands
