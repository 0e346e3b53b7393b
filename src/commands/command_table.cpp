// The table of the page's 73 commands. Each row: name, injected value, arguments in the
// order they are read (key and kind), reply kind, run mode, and the body. A row without a
// body waits for the module named in `waiting_for` and answers "Command {} not found"
// until that module is wired here (one line: give the row its body).
#include <boost/asio/awaitable.hpp>

#include "src/cloud/api_request.h"
#include "src/cloud/desktop_config.h"
#include "src/cloud/session.h"
#include "src/cloud/sign_in.h"
#include "src/cloud/transfers.h"
#include "src/commands/backend.h"
#include "src/commands/capabilities.h"
#include "src/commands/dispatcher.h"
#include "src/commands/flows.h"
#include "src/commands/recording_commands.h"
#include "src/commands/windows.h"
#include "src/host/ui_await.h"
#include "src/mic_capture/mic_capture.h"
#include "src/mic_monitor/mic_monitor.h"
#include "src/model_manager/download/download_commands.h"
#include "src/model_manager/readiness.h"
#include "src/recording_state/recording_state.h"
#include "src/storage/pending_uploads.h"
#include "src/system_audio/system_audio_capture.h"
#include "src/transcribe/transcriber.h"
#include "src/vault/recording_commands.h"
#include "src/update_manager/check.h"
#include "src/update_manager/manager.h"
#include "src/update_manager/update_commands.h"
#include "src/vault/vault_commands.h"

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

// An opener of windows.h as a task body: it runs on the UI thread and the task awaits it.
template <Status (*Opener)(host::App&)>
awaitable<R> open_window(Call& c) {
  co_return answer_of(co_await host::on_ui(c.app(), [&c] { return Opener(c.app()); }));
}

json::Value optional_number(std::optional<int64_t> value) { return value ? json::Value(*value) : json::Value(nullptr); }

// The object of the application context that serves a command (registered at start-up).
template <typename T>
Result<std::shared_ptr<T>> serving(host::App& app) {
  if (auto object = app.state<T>()) return object;
  return fail("this part of the program is not running");
}

// Runs `body` with the serving object, or fails when it is not registered.
template <typename T, typename F>
R with(Call& c, F body) {
  auto object = serving<T>(c.app());
  if (!object) return fail(object.error());
  return body(**object);
}

template <typename T>
R value_answer(Result<T> result) {
  if (!result) return fail(result.error());
  return Answer(json::Value(std::move(*result)));
}
R bytes_answer(Result<std::vector<uint8_t>> result) {
  if (!result) return fail(result.error());
  return Answer(std::move(*result));
}
bool recording_active(host::App& app) {
  auto state = app.state<recording_state::RecordingState>();
  return state && state->is_active();
}

// Every event of these commands goes to every window.
auto emit_to_all(host::App& app) {
  return [&app](const std::string& event, json::Value payload) { app.emit(event, std::move(payload)); };
}

Result<std::any> read_pending_upload_meta(const json::Value& value) {
  auto meta = json::decode_value<storage::PendingUploadMeta>(value);
  if (!meta) return fail(meta.error());
  return std::any(std::move(*meta));
}

transcribe::FinalizeRequest finalize_request(Call& c) {
  transcribe::FinalizeRequest request;
  request.audio = c.take_bytes(0);
  request.title = c.text(1);
  request.created_at = c.text(2);
  request.duration_seconds = c.u64(3);
  request.append_to = c.opt_text(4);
  request.force_new = c.opt_bool(5);
  return request;
}

// The check replies null for every outcome: the page learns it from the events.
awaitable<R> update_check(Call& c) {
  const bool force = c.boolean(0);
  co_await update_manager::run_update_check(c.app(), force);
  co_return null_answer();
}

// Replies only on failure: on success the process becomes the new version.
awaitable<R> update_install_and_relaunch(Call& c) {
  Status installed = co_await update_manager::update_install_and_relaunch(c.app());
  co_return answer_of(installed);
}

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
      {.name = "get_vault_dir", .reply = Json, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<vault::RecordingStore>(c, [](auto& store) { return value_answer(vault::get_vault_dir(store)); });
       }},
      {.name = "set_vault_dir", .gets = Handle, .args = {text("path")}, .reply = Null, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<vault::RecordingStore>(c, [&c](auto& store) {
           host::App& app = c.app();
           return answer_of(vault::set_vault_dir(store, app.stores(), c.text(0), recording_active(app),
                                                 [&app](std::string_view event) { app.emit(std::string(event), nullptr); }));
         });
       }},
      {.name = "list_local_recordings", .reply = Json, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<vault::RecordingStore>(c, [](auto& store) -> R {
           auto list = vault::list_local_recordings(store);
           if (!list) return fail(list.error());
           return Answer(storage::to_json_array(*list));
         });
       }},
      {.name = "local_recording_status", .args = {text("id")}, .reply = Json, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<vault::RecordingStore>(c, [&c](auto& store) -> R {
           auto report = vault::local_recording_status(store, c.text(0));
           if (!report) return fail(report.error());
           return Answer(report->to_json());
         });
       }},
      {.name = "rename_local_recording", .args = {text("id"), text("title")}, .reply = Null, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<vault::RecordingStore>(
             c, [&c](auto& store) { return answer_of(vault::rename_local_recording(store, c.text(0), c.text(1))); });
       }},
      {.name = "read_recording_file", .args = {text("id"), text("kind")}, .reply = Json, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<vault::RecordingStore>(c, [&c](auto& store) -> R {
           auto file = vault::read_recording_file(store, c.text(0), c.text(1));
           if (!file) return fail(file.error());
           return Answer(*file ? json::Value(**file) : json::Value(nullptr));
         });
       }},
      {.name = "open_recording_file", .gets = Handle, .args = {text("id"), text("kind")}, .reply = Null,
       .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<vault::RecordingStore>(c, [&c](auto& store) {
           return answer_of(vault::open_recording_file(store, c.app().opener(), c.text(0), c.text(1)));
         });
       }},
      {.name = "read_recording_audio", .args = {text("id")}, .reply = Bytes, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<vault::RecordingStore>(
             c, [&c](auto& store) { return bytes_answer(vault::read_recording_audio(store, c.text(0))); });
       }},
      {.name = "read_recording_note", .args = {text("id")}, .reply = Json, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<vault::RecordingStore>(
             c, [&c](auto& store) { return value_answer(vault::read_recording_note(store, c.text(0))); });
       }},
      {.name = "write_recording_note", .args = {text("id"), text("markdown")}, .reply = Null, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<vault::RecordingStore>(
             c, [&c](auto& store) { return answer_of(vault::write_recording_note(store, c.text(0), c.text(1))); });
       }},
      {.name = "read_recording_note_title", .args = {text("id")}, .reply = Json, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<vault::RecordingStore>(
             c, [&c](auto& store) { return value_answer(vault::read_recording_note_title(store, c.text(0))); });
       }},
      {.name = "write_recording_note_title", .args = {text("id"), text("title")}, .reply = Null, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<vault::RecordingStore>(c, [&c](auto& store) {
           return answer_of(vault::write_recording_note_title(store, c.text(0), c.text(1)));
         });
       }},
      {.name = "buffer_pending_audio", .args = {bytes("audio"), record("meta", &read_pending_upload_meta)},
       .reply = Json, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<vault::RecordingStore>(c, [&c](auto& store) {
           return value_answer(
               storage::buffer_pending_audio(store.env(), c.bytes(0), c.record<storage::PendingUploadMeta>(1)));
         });
       }},
      {.name = "list_pending_uploads", .reply = Json, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<vault::RecordingStore>(c, [](auto& store) -> R {
           auto list = storage::list_pending_uploads(store.env());
           if (!list) return fail(list.error());
           return Answer(storage::to_json_array(*list));
         });
       }},
      {.name = "combine_pending_audio", .args = {text_list("createdAtKeys")}, .reply = Bytes, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<vault::RecordingStore>(
             c, [&c](auto& store) { return bytes_answer(storage::combine_pending_audio(store.env(), c.text_list(0))); });
       }},
      {.name = "discard_pending_audio", .args = {text("createdAt")}, .reply = Null, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<vault::RecordingStore>(
             c, [&c](auto& store) { return answer_of(storage::discard_pending_audio(store.env(), c.text(0))); });
       }},
      {.name = "reveal_pending_upload", .gets = Handle, .args = {text("createdAt")}, .reply = Null, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<vault::RecordingStore>(c, [&c](auto& store) {
           return answer_of(storage::reveal_pending_upload(store.env(), c.app().opener(), c.text(0)));
         });
       }},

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
      {.name = "request_microphone_permission", .reply = Json, .runs = Task,
       .task = [](Call& c) -> awaitable<R> {
         auto granted = co_await mic_monitor::request_microphone_permission(c.app().runtime());
         if (!granted) co_return fail(granted.error());
         co_return Answer(std::move(*granted));
       }},
      {.name = "start_system_audio_capture", .gets = Handle, .reply = Null, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<system_audio::SystemAudioCapture>(c, [&c](auto& capture) -> R {
           auto started = system_audio::start_system_audio_capture(capture, emit_to_all(c.app()));
           if (!started) return fail(started.error());
           return null_answer();
         });
       }},
      {.name = "stop_system_audio_capture", .reply = Null, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<system_audio::SystemAudioCapture>(c, [](auto& capture) -> R {
           auto stopped = system_audio::stop_system_audio_capture(capture);
           if (!stopped) return fail(stopped.error());
           return null_answer();
         });
       }},
      {.name = "sync_auto_record", .gets = Handle, .reply = Null, .runs = Task,
       .task = [](Call& c) -> awaitable<R> {
         co_return with<mic_monitor::MicMonitorManager>(c, [&c](auto& manager) -> R {
           auto synced = mic_monitor::sync_auto_record(manager, c.app().runtime(), c.app().clock());
           if (!synced) return fail(synced.error());
           return null_answer();
         });
       }},
      {.name = "request_mic_monitor_rearm", .gets = Handle, .reply = Null, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<mic_monitor::MicMonitorManager>(c, [](auto& manager) -> R {
           auto rearmed = mic_monitor::request_mic_monitor_rearm(manager);
           if (!rearmed) return fail(rearmed.error());
           return null_answer();
         });
       }},

      // ---- local transcription and models ----
      {.name = "local_finalize_recording", .args = {bytes("audio"), text("title"), text("createdAt"),
                                                    u64("durationSeconds"), opt_text("appendTo"), opt_bool("forceNew")},
       .reply = Json, .runs = Task,
       .task = [](Call& c) -> awaitable<R> {
         auto transcriber = serving<transcribe::Transcriber>(c.app());
         if (!transcriber) co_return fail(transcriber.error());
         auto result = co_await (*transcriber)->local_finalize_recording(finalize_request(c));
         if (!result) co_return fail(result.error());
         co_return Answer(result->to_json());
       }},
      {.name = "retry_local_transcription", .args = {text("id")}, .reply = Json, .runs = Task,
       .task = [](Call& c) -> awaitable<R> {
         auto transcriber = serving<transcribe::Transcriber>(c.app());
         if (!transcriber) co_return fail(transcriber.error());
         auto result = co_await (*transcriber)->retry_local_transcription(c.text(0));
         if (!result) co_return fail(result.error());
         co_return Answer(result->to_json());
       }},
      {.name = "local_recording_id_for_start", .args = {text("createdAt"), opt_bool("forceNew")}, .reply = Json,
       .runs = Task,
       .task = [](Call& c) -> awaitable<R> {
         auto transcriber = serving<transcribe::Transcriber>(c.app());
         if (!transcriber) co_return fail(transcriber.error());
         co_return value_answer(co_await (*transcriber)->local_recording_id_for_start(c.text(0), c.opt_bool(1)));
       }},
      {.name = "retry_local_notes", .args = {text("id")}, .reply = Null, .runs = Task,
       .task = [](Call& c) -> awaitable<R> {
         auto transcriber = serving<transcribe::Transcriber>(c.app());
         if (!transcriber) co_return fail(transcriber.error());
         co_return answer_of(co_await (*transcriber)->retry_local_notes(c.text(0)));
       }},
      {.name = "local_model_status", .reply = Json, .runs = AtOnce,
       .at_once = [](Call&) -> R {
         auto status = model_manager::local_model_status(data_root());
         if (!status) return fail(status.error());
         return Answer(model_manager::to_json(*status));
       }},
      {.name = "download_local_stt", .gets = Handle, .reply = Null, .runs = Task,
       .task = [](Call& c) -> awaitable<R> {
         auto downloads = serving<model_download::ModelDownloads>(c.app());
         if (!downloads) co_return fail(downloads.error());
         co_return answer_of(co_await (*downloads)->download_local_stt());
       }},
      {.name = "download_local_llm", .gets = Handle, .reply = Null, .runs = Task,
       .task = [](Call& c) -> awaitable<R> {
         auto downloads = serving<model_download::ModelDownloads>(c.app());
         if (!downloads) co_return fail(downloads.error());
         co_return answer_of(co_await (*downloads)->download_local_llm());
       }},

      // ---- cloud service client and sign-in ----
      {.name = "sign_out", .gets = Handle, .reply = Null, .runs = Task,
       .task = [](Call& c) -> awaitable<R> {
         co_return with<cloud::CloudService>(c, [](auto& cloud) { return answer_of(cloud::sign_out(cloud)); });
       }},
      {.name = "check_session", .gets = Handle, .reply = Json, .runs = Task,
       .task = [](Call& c) -> awaitable<R> {
         auto cloud = serving<cloud::CloudService>(c.app());
         if (!cloud) co_return fail(cloud.error());
         auto session = co_await cloud::check_session(**cloud);
         if (!session) co_return fail(session.error());
         co_return Answer(cloud::to_json(*session));
       }},
      {.name = "api_request", .gets = Handle, .args = {text("method"), text("path"), opt_json("body")},
       .reply = Json, .runs = Task,
       .task = [](Call& c) -> awaitable<R> {
         auto cloud = serving<cloud::CloudService>(c.app());
         if (!cloud) co_return fail(cloud.error());
         auto response = co_await cloud::api_request(**cloud, {c.text(0), c.text(1), c.opt_json(2)});
         if (!response) co_return fail(response.error());
         co_return Answer(cloud::to_json(*response));
       }},
      {.name = "upload_file", .gets = Handle,
       .args = {text("path"), bytes("fileData"), text("fileName"), text_map("fields")}, .reply = Json,
       .runs = Task,
       .task = [](Call& c) -> awaitable<R> {
         auto cloud = serving<cloud::CloudService>(c.app());
         if (!cloud) co_return fail(cloud.error());
         auto response = co_await cloud::upload_file(**cloud, {c.text(0), c.take_bytes(1), c.text(2), c.text_map(3)});
         if (!response) co_return fail(response.error());
         co_return Answer(cloud::to_json(*response));
       }},
      {.name = "put_presigned", .args = {text("url"), bytes("data"), text("contentType")}, .reply = Json,
       .runs = Task,
       .task = [](Call& c) -> awaitable<R> {
         auto cloud = serving<cloud::CloudService>(c.app());
         if (!cloud) co_return fail(cloud.error());
         co_return value_answer(co_await cloud::put_presigned(**cloud, {c.text(0), c.take_bytes(1), c.text(2)}));
       }},
      {.name = "fetch_meeting_audio", .gets = Handle, .args = {text("meetingId"), opt_text("transcriptId")},
       .reply = Bytes, .runs = Task,
       .task = [](Call& c) -> awaitable<R> {
         auto cloud = serving<cloud::CloudService>(c.app());
         if (!cloud) co_return fail(cloud.error());
         co_return bytes_answer(co_await cloud::fetch_meeting_audio(**cloud, {c.text(0), c.opt_text(1)}));
       }},
      {.name = "google_sign_in", .gets = Window, .reply = Json, .runs = Task,
       .task = [](Call& c) -> awaitable<R> {
         auto cloud = serving<cloud::CloudService>(c.app());
         if (!cloud) co_return fail(cloud.error());
         host::App& app = c.app();
         // An event sent through the calling window reaches every window.
         auto result = co_await cloud::google_sign_in(
             **cloud, app.opener(), [&app](const std::string& event, const json::Value& payload) { app.emit(event, payload); });
         if (!result) co_return fail(result.error());
         co_return Answer(cloud::to_json(*result));
       }},
      {.name = "cancel_google_sign_in", .gets = Window, .reply = Null, .runs = Task,
       .task = [](Call& c) -> awaitable<R> {
         co_return with<cloud::CloudService>(c, [&c](auto& cloud) {
           host::App& app = c.app();
           cloud::cancel_google_sign_in(cloud, [&app](const std::string& event, const json::Value& payload) {
             app.emit(event, payload);
           });
           return null_answer();
         });
       }},
      {.name = "get_desktop_config", .reply = Json, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<cloud::CloudService>(
             c, [](auto& cloud) -> R { return Answer(cloud::to_json(cloud::get_desktop_config(cloud))); });
       }},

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
       .task = &update_check},
      {.name = "update_get_state", .gets = Handle, .reply = Json, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<update_manager::Manager>(c, [](auto& m) -> R { return Answer(update_manager::update_get_state(m)); });
       }},
      {.name = "update_snooze", .gets = Handle, .reply = Null, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<update_manager::Manager>(
             c, [&c](auto& m) { return answer_of(update_manager::update_snooze(m, c.app().stores(), c.app().clock())); });
       }},
      {.name = "update_skip_version", .gets = Handle, .args = {text("version")}, .reply = Null, .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<update_manager::Manager>(
             c, [&c](auto& m) { return answer_of(update_manager::update_skip_version(m, c.app().stores(), c.text(0))); });
       }},
      {.name = "update_set_auto_check", .gets = Handle, .args = {boolean("enabled")}, .reply = Null,
       .runs = AtOnce,
       .at_once = [](Call& c) -> R {
         return with<update_manager::Manager>(c, [&c](auto& m) {
           update_manager::update_set_auto_check(m, c.app().stores(), c.boolean(0));
           return null_answer();
         });
       }},
      {.name = "update_install_and_relaunch", .gets = Handle, .reply = Null, .runs = Task,
       .task = &update_install_and_relaunch},
  };
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

}  // namespace vorn::commands
